// TaskScheduler: the worker pool's facade. Dropping it shuts the pool down:
// tasks already queued still run, then the workers end.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "scheduler/scheduler_stats.hpp"
#include "scheduler/task.hpp"
#include "scheduler/worker_pool.hpp"

namespace quelm_scheduler {

struct SchedulerConfig {
    // Twice the processors this process may run on, or 8 when unknown.
    std::size_t num_workers = default_workers();

    static std::size_t default_workers() noexcept;
};

class TaskScheduler {
public:
    static quelm_base::Result<std::unique_ptr<TaskScheduler>, std::string> create(const SchedulerConfig& config);
    ~TaskScheduler();
    TaskScheduler(const TaskScheduler&) = delete;
    TaskScheduler& operator=(const TaskScheduler&) = delete;

    // Refuses (false, the task dropped unrun) only once shutdown() was
    // called; otherwise every queue grows as needed. A task accepted is run
    // even while the pool shuts down: workers end only when none is left.
    bool submit(Task task) { return pool_.submit(std::move(task)); }
    SchedulerStats stats() const noexcept;
    // Workers end once they find no work; returns at once.
    void shutdown() { pool_.shutdown(); }
    // Blocks until every worker has ended, so until every task accepted has
    // run: call after shutdown(). False at once on a worker of this pool.
    [[nodiscard]] bool wait_until_ended() { return pool_.wait_until_ended(); }

private:
    TaskScheduler(WorkerPool pool, std::shared_ptr<SchedulerCounters> counters)
        : pool_(std::move(pool)), counters_(std::move(counters)) {}

    WorkerPool pool_;
    std::shared_ptr<SchedulerCounters> counters_;
};

// Processors this process may run on (its affinity mask); 0 when unknown.
std::size_t available_processors() noexcept;

}  // namespace quelm_scheduler
