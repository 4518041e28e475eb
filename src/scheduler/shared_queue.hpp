// SharedQueue: where submitted tasks wait. High and Critical tasks go to
// one shared heap that every worker looks at first; Normal and Low tasks
// are dealt to per-worker deques, from which idle workers steal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "scheduler/task.hpp"

namespace quelm_scheduler {

constexpr std::size_t shared_heap_room = 1024;

class SharedQueue {
public:
    explicit SharedQueue(std::size_t workers);

    std::size_t workers() const noexcept { return deques_.size(); }

    // Queues a task: the shared heap for High and Critical, otherwise the
    // deque of worker (seq mod workers): Normal at its front, Low at its
    // back. Wakes every idle worker. Returns the submission number, or
    // nothing once shutdown() has been called: the task is then left with
    // the caller, so no worker can have ended with it still queued.
    std::optional<std::uint64_t> push(Task&& task);

    // True when a worker that found no work may end: shutdown() was called
    // and no push() is between its look at the flag and its signal.
    bool may_end() const noexcept;

    // Worker `index` looks for work: the shared heap, then its own deque
    // from the front, then the other workers' deques from the back, in
    // index order after its own.
    std::optional<PriorityTask> take(std::size_t index);

    // Sleeps until a push or shutdown() may have changed what take() finds.
    // `seen` is signal_count() read before the take() that found nothing:
    // a push in between is noticed, so no wake-up is lost.
    void wait_for_work(std::uint64_t seen);
    std::uint64_t signal_count() const noexcept { return signals_.load(std::memory_order_acquire); }

    void shutdown();
    bool shutting_down() const noexcept { return shutdown_.load(std::memory_order_acquire); }

    // Each worker calls worker_started() on its thread first and
    // worker_ended() as it ends. wait_until_workers_end() returns true once
    // all `workers` have ended, so only after shutdown(); false at once on
    // one of those workers, which would wait for itself.
    void worker_started() noexcept;
    void worker_ended();
    [[nodiscard]] bool wait_until_workers_end();

private:
    struct WorkerDeque {
        std::mutex mutex;
        // std::deque: Boost 1.81's devector trips its own assertion when
        // pushes at both ends make it move its elements (seen under a debug
        // build). A deque grows in blocks instead of being sized up front.
        std::deque<PriorityTask> tasks;
    };
    // Heap order: larger (weight − seq) first; equal keys, smaller seq first.
    static bool comes_later(const PriorityTask& a, const PriorityTask& b) noexcept;
    void signal();

    std::vector<std::unique_ptr<WorkerDeque>> deques_;
    std::mutex heap_mutex_;
    std::vector<PriorityTask> heap_;
    std::atomic<std::size_t> heap_size_{0};  // written under heap_mutex_
    std::condition_variable wake_;
    std::atomic<std::uint64_t> seq_{0};
    // Bumped under heap_mutex_ by every push and by shutdown.
    std::atomic<std::uint64_t> signals_{0};
    std::atomic<bool> shutdown_{false};
    // push() calls under way. A worker that sees shutdown_ set and this at
    // zero knows every push either landed before its last look (and was
    // signalled) or will see shutdown_ and refuse.
    std::atomic<std::uint64_t> pushing_{0};
    std::size_t sleepers_ = 0;  // workers waiting on wake_; under heap_mutex_

    std::mutex end_mutex_;
    std::condition_variable ended_;
    std::size_t live_workers_;  // under end_mutex_
};

}  // namespace quelm_scheduler
