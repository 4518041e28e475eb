#include "scheduler/worker_pool.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/thread_limit.hpp"
#include "log/log.hpp"

namespace quelm_scheduler {

namespace {

constexpr std::string_view log_target = "quelm_scheduler::worker";

thread_local IdleHook idle_hook = nullptr;

// Not noexcept: the hook may take the GIL back, and a thread that does so
// while the interpreter finalizes is ended by pthread_exit, whose unwind
// must pass through here (through a noexcept frame it aborts the process).
void run_idle_hook() {
    if (idle_hook) idle_hook();
}

void decrement(std::atomic<std::uint64_t>& counter) noexcept { counter.fetch_sub(1, std::memory_order_relaxed); }
void increment(std::atomic<std::uint64_t>& counter) noexcept { counter.fetch_add(1, std::memory_order_relaxed); }

// Runs a task's callable; false when it ended by an exception. A thread
// being torn down (pthread_exit, which the interpreter uses on threads that
// ask for the GIL while it finalizes) unwinds with a special exception that
// must go on, or the process aborts. That unwind carries no exception
// object: the catch by reference below, the runtime's documented way to let
// it through, binds nothing, and the null check UBSan puts on the binding
// would report it every time. The check is left out of this one function,
// kept out of line: once inlined, its caller's checks would apply.
__attribute__((no_sanitize("null"), noinline)) bool run_task(TaskFn& func) {
    try {
        func();
        return true;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return false;
    }
}

}  // namespace

void set_idle_hook(IdleHook hook) noexcept { idle_hook = hook; }

quelm_base::Result<WorkerPool, std::string> WorkerPool::create(std::size_t workers,
                                                             std::shared_ptr<SchedulerCounters> counters) {
    if (workers == 0) return quelm_base::Err{std::string("a worker pool needs at least one worker")};
    if (const std::size_t limit = quelm_base::system_thread_limit(); workers > limit) {
        return quelm_base::Err{"Failed to spawn scheduler worker thread: " + std::to_string(workers) +
                               " workers exceed the system's limit of " + std::to_string(limit) + " threads"};
    }
    std::shared_ptr<SharedQueue> queue;
    try {
        queue = std::make_shared<SharedQueue>(workers);
    } catch (const std::exception& e) {
        return quelm_base::Err{std::string("Failed to spawn scheduler worker thread: ") + e.what()};
    }
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            std::thread([i, workers, queue, counters] {
                const std::string name = "quelm-worker-" + std::to_string(i);
                pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
                worker_loop(i, workers, queue, counters);
            }).detach();
        } catch (const std::exception& e) {
            for (std::size_t never = i; never < workers; ++never) queue->worker_ended();
            queue->shutdown();
            return quelm_base::Err{std::string("Failed to spawn scheduler worker thread: ") + e.what()};
        }
    }
    return WorkerPool(std::move(queue), std::move(counters));
}

bool WorkerPool::submit(Task task) {
    const Priority priority = task.priority;
    // Counted before it can be taken, so a worker never takes the depth below zero.
    increment(counters_->depth_of(priority));
    if (!queue_->push(std::move(task))) {
        decrement(counters_->depth_of(priority));
        return false;
    }
    increment(counters_->tasks_submitted);
    return true;
}

void WorkerPool::worker_loop(std::size_t index, std::size_t /*workers*/, std::shared_ptr<SharedQueue> queue,
                             std::shared_ptr<SchedulerCounters> counters) {
    const std::string label = "worker-" + std::to_string(index);
    queue->worker_started();
    for (;;) {
        const std::uint64_t seen = queue->signal_count();
        std::optional<PriorityTask> task = queue->take(index);
        if (!task) {
            run_idle_hook();
            if (queue->may_end()) {
                quelm_log::log(quelm_log::Level::debug, log_target, "Worker {} shutting down", index);
                queue->worker_ended();
                return;
            }
            queue->wait_for_work(seen);
            continue;
        }

        decrement(counters->depth_of(task->priority));
        increment(counters->active_workers);
        if (task->deadline && Clock::now() > *task->deadline) {
            increment(counters->tasks_failed);
            increment(counters->tasks_completed);
            decrement(counters->active_workers);
            continue;
        }
        const bool returned = run_task(task->func);
        if (!returned) {
            quelm_log::log(quelm_log::Level::error, log_target, "Task panic on {}", label);
            increment(counters->tasks_failed);
        }
        increment(counters->tasks_completed);
        decrement(counters->active_workers);
    }
}

}  // namespace quelm_scheduler
