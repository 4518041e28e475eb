// WorkerPool: a fixed set of detached threads "quelm-worker-<i>" running
// worker_loop over one SharedQueue. The queue and the counters are shared
// with the threads, so they outlive the pool object for as long as a
// worker still runs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "scheduler/scheduler_stats.hpp"
#include "scheduler/shared_queue.hpp"
#include "scheduler/task.hpp"

namespace quelm_scheduler {

// Called on a worker thread each time it runs out of work, before it
// sleeps or ends. Tasks use it to give back what they keep across tasks on
// their thread (the binding keeps the GIL from one Python task to the next
// and gives it back here).
using IdleHook = void (*)();
// Sets the calling worker thread's hook (none by default).
void set_idle_hook(IdleHook hook) noexcept;

class WorkerPool {
public:
    // Starts `workers` (>= 1) threads. When one cannot be started the error
    // is "Failed to spawn scheduler worker thread: <reason>", and the
    // workers already started are told to end.
    static quelm_base::Result<WorkerPool, std::string> create(std::size_t workers,
                                                             std::shared_ptr<SchedulerCounters> counters);

    // False once shutdown() was called: the task is dropped unrun.
    bool submit(Task task);
    void shutdown() { queue_->shutdown(); }
    // Blocks until every worker has ended: call after shutdown(). False at
    // once when called on one of this pool's workers.
    [[nodiscard]] bool wait_until_ended() { return queue_->wait_until_workers_end(); }
    std::size_t workers() const noexcept { return queue_->workers(); }

    // The body of worker `index`: runs tasks until it finds none after
    // shutdown.
    static void worker_loop(std::size_t index, std::size_t workers, std::shared_ptr<SharedQueue> queue,
                            std::shared_ptr<SchedulerCounters> counters);

private:
    WorkerPool(std::shared_ptr<SharedQueue> queue, std::shared_ptr<SchedulerCounters> counters)
        : queue_(std::move(queue)), counters_(std::move(counters)) {}

    std::shared_ptr<SharedQueue> queue_;
    std::shared_ptr<SchedulerCounters> counters_;
};

}  // namespace quelm_scheduler
