#include "log/async_line_sink.hpp"

#include <utility>

namespace quelm_log {

AsyncLineSink::AsyncLineSink(std::size_t capacity, Writer write)
    : write_(std::move(write)), slots_(capacity == 0 ? 1 : capacity) {
    writer_ = std::thread([this] { drain(); });
}

AsyncLineSink::~AsyncLineSink() { close(); }

bool AsyncLineSink::try_push(std::string_view line) {
    {
        std::lock_guard lock(mutex_);
        if (!closing_ && count_ < slots_.size()) {
            slots_[(head_ + count_) % slots_.size()].assign(line);
            ++count_;
        } else {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    }
    ready_.notify_one();
    return true;
}

void AsyncLineSink::close() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    ready_.notify_one();
    if (writer_.joinable()) writer_.join();
}

void AsyncLineSink::drain() {
    // The line being written is swapped out of its slot, so the lock is never
    // held across a write and the slot is free again at once.
    std::string line;
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [this] { return count_ > 0 || closing_; });
        if (count_ == 0) return;
        line.swap(slots_[head_]);
        head_ = (head_ + 1) % slots_.size();
        --count_;
        lock.unlock();
        write_(line);
        lock.lock();
    }
}

}  // namespace quelm_log
