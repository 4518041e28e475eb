#include "scheduler/shared_queue.hpp"

#include <algorithm>
#include <utility>

namespace quelm_scheduler {

SharedQueue::SharedQueue(std::size_t workers) : live_workers_(workers) {
    deques_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        deques_.push_back(std::make_unique<WorkerDeque>());
    }
    heap_.reserve(shared_heap_room);
}

bool SharedQueue::comes_later(const PriorityTask& a, const PriorityTask& b) noexcept {
    const std::int64_t key_a = weight(a.priority) - static_cast<std::int64_t>(a.seq);
    const std::int64_t key_b = weight(b.priority) - static_cast<std::int64_t>(b.seq);
    if (key_a != key_b) return key_a < key_b;
    return a.seq > b.seq;
}

std::optional<std::uint64_t> SharedQueue::push(Task&& task) {
    // Sequentially consistent, paired with shutdown() and may_end(): either
    // this push sees the flag, or the worker that ends sees this push.
    pushing_.fetch_add(1, std::memory_order_seq_cst);
    if (shutdown_.load(std::memory_order_seq_cst)) {
        pushing_.fetch_sub(1, std::memory_order_seq_cst);
        signal();  // a worker that saw this push under way may be waiting for it
        return std::nullopt;
    }
    const std::uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed);
    PriorityTask queued{task.created_at, task.deadline, std::move(task.func), seq, task.priority};
    if (queued.priority == Priority::High || queued.priority == Priority::Critical) {
        std::lock_guard lock(heap_mutex_);
        heap_.push_back(std::move(queued));
        std::push_heap(heap_.begin(), heap_.end(), comes_later);
        heap_size_.store(heap_.size(), std::memory_order_release);
    } else {
        WorkerDeque& deque = *deques_[seq % deques_.size()];
        std::lock_guard lock(deque.mutex);
        if (queued.priority == Priority::Normal) {
            deque.tasks.push_front(std::move(queued));
        } else {
            deque.tasks.push_back(std::move(queued));
        }
    }
    signal();
    pushing_.fetch_sub(1, std::memory_order_seq_cst);
    // A worker may have found no work during shutdown while this push was
    // under way, and be waiting for it to end.
    if (shutdown_.load(std::memory_order_seq_cst)) signal();
    return seq;
}

bool SharedQueue::may_end() const noexcept {
    return shutdown_.load(std::memory_order_seq_cst) && pushing_.load(std::memory_order_seq_cst) == 0;
}

void SharedQueue::signal() {
    bool sleepers = false;
    {
        // Under the mutex a sleeper waits on: between its last look at the
        // count and its wait it holds this mutex, so it cannot miss the bump.
        std::lock_guard lock(heap_mutex_);
        signals_.fetch_add(1, std::memory_order_release);
        sleepers = sleepers_ > 0;
    }
    // Every sleeper, whichever queue got the task: any of them may take it.
    if (sleepers) wake_.notify_all();
}

std::optional<PriorityTask> SharedQueue::take(std::size_t index) {
    // An empty heap is skipped without its mutex. A task pushed just after
    // this look is not lost: its push bumps the signal count, which the
    // worker checks before it sleeps.
    if (heap_size_.load(std::memory_order_acquire) != 0) {
        std::lock_guard lock(heap_mutex_);
        if (!heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), comes_later);
            PriorityTask task = std::move(heap_.back());
            heap_.pop_back();
            heap_size_.store(heap_.size(), std::memory_order_release);
            return task;
        }
    }
    {
        WorkerDeque& own = *deques_[index];
        std::lock_guard lock(own.mutex);
        if (!own.tasks.empty()) {
            PriorityTask task = std::move(own.tasks.front());
            own.tasks.pop_front();
            return task;
        }
    }
    const std::size_t n = deques_.size();
    for (std::size_t k = 1; k < n; ++k) {
        WorkerDeque& victim = *deques_[(index + k) % n];
        std::lock_guard lock(victim.mutex);
        if (!victim.tasks.empty()) {
            PriorityTask task = std::move(victim.tasks.back());
            victim.tasks.pop_back();
            return task;
        }
    }
    return std::nullopt;
}

void SharedQueue::wait_for_work(std::uint64_t seen) {
    std::unique_lock lock(heap_mutex_);
    ++sleepers_;
    wake_.wait(lock, [&] { return signals_.load(std::memory_order_acquire) != seen; });
    --sleepers_;
}

namespace {
// The queue whose worker this thread is, if any.
thread_local const SharedQueue* queue_of_this_worker = nullptr;
}  // namespace

void SharedQueue::worker_started() noexcept { queue_of_this_worker = this; }

void SharedQueue::worker_ended() {
    std::lock_guard lock(end_mutex_);
    if (live_workers_ > 0 && --live_workers_ == 0) ended_.notify_all();
}

bool SharedQueue::wait_until_workers_end() {
    if (queue_of_this_worker == this) return false;
    std::unique_lock lock(end_mutex_);
    ended_.wait(lock, [&] { return live_workers_ == 0; });
    return true;
}

void SharedQueue::shutdown() {
    shutdown_.exchange(true, std::memory_order_seq_cst);
    signal();
}

}  // namespace quelm_scheduler
