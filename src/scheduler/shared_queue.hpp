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
    // back. Wakes every idle worker. Returns the submission number.
    std::uint64_t push(Task task);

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
    std::size_t sleepers_ = 0;  // workers waiting on wake_; under heap_mutex_
};

}  // namespace quelm_scheduler
