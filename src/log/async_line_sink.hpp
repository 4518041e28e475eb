// AsyncLineSink: lines handed over by any thread, written by one thread of
// its own, so that a slow terminal or a full pipe never holds up the
// producer. The queue is bounded: a line that finds it full is dropped and
// counted instead of waiting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quelm_log {

class AsyncLineSink {
public:
    using Writer = std::function<void(std::string_view line)>;

    // Starts the writer thread; `write` runs on it only, one line at a time.
    AsyncLineSink(std::size_t capacity, Writer write);
    // Closes first when close() was not called.
    ~AsyncLineSink();
    AsyncLineSink(const AsyncLineSink&) = delete;
    AsyncLineSink& operator=(const AsyncLineSink&) = delete;

    // Copies the line into a free slot; false (and counted) when every slot
    // is taken or the sink is closed. Never waits on the writer.
    bool try_push(std::string_view line);

    // Writes what is queued, then stops and joins the writer. Idempotent.
    void close();

    std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    void drain();

    Writer write_;
    std::mutex mutex_;
    std::condition_variable ready_;
    // A ring of slots whose strings keep their capacity, so a steady stream
    // of lines of similar length allocates nothing once warmed up.
    std::vector<std::string> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool closing_ = false;
    std::atomic<std::uint64_t> dropped_{0};
    std::thread writer_;
};

}  // namespace quelm_log
