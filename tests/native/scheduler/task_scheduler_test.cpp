// The pool with its threads: order of work, failures, deadlines, shutdown
// and wake-ups. Every wait is bounded.
#include "scheduler/task_scheduler.hpp"

#include "log/log.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quelm_scheduler {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<TaskScheduler> make_scheduler(std::size_t workers) {
    auto made = TaskScheduler::create(SchedulerConfig{workers});
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return std::move(made).value();
}

Task with_priority(TaskFn fn, Priority priority) {
    Task task = Task::create(std::move(fn));
    task.priority = priority;
    return task;
}

// Polls until `done` holds, for at most five seconds.
template <class F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

// Names of this process's threads that start with `prefix`.
int threads_named(const std::string& prefix) {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) == 0) ++count;
    }
    closedir(dir);
    return count;
}

// A first task that holds the only worker until released.
class Gate {
public:
    TaskFn holder() {
        return [this] {
            std::unique_lock lock(mutex_);
            entered_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, 5s, [this] { return open_; });
        };
    }
    void wait_entered() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [this] { return entered_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

TEST(task_scheduler_test, a_busy_worker_then_runs_critical_then_newest_normal_then_low) {
    auto scheduler = make_scheduler(1);
    Gate gate;
    std::mutex mutex;
    std::vector<std::string> ran;
    auto record = [&](std::string name) {
        return [&, name] {
            std::lock_guard lock(mutex);
            ran.push_back(name);
        };
    };
    scheduler->submit(Task::create(gate.holder()));
    gate.wait_entered();
    scheduler->submit(with_priority(record("L"), Priority::Low));
    scheduler->submit(with_priority(record("A"), Priority::Normal));
    scheduler->submit(with_priority(record("B"), Priority::Normal));
    scheduler->submit(with_priority(record("C"), Priority::Critical));

    const SchedulerStats waiting = scheduler->stats();
    EXPECT_EQ(waiting.queue_depth_high, 1u);
    EXPECT_EQ(waiting.queue_depth_normal, 2u);
    EXPECT_EQ(waiting.queue_depth_low, 1u);
    EXPECT_EQ(waiting.queue_depth, 4u);
    EXPECT_EQ(waiting.active_workers, 1u);

    gate.open();
    ASSERT_TRUE(eventually([&] { return scheduler->stats().tasks_completed == 5; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<std::string>{"C", "B", "A", "L"}));
    const SchedulerStats done = scheduler->stats();
    EXPECT_EQ(done.tasks_submitted, 5u);
    EXPECT_EQ(done.queue_depth, 0u);
    EXPECT_EQ(done.active_workers, 0u);
}

TEST(task_scheduler_test, failures_and_expired_deadlines_count_as_failed_and_completed) {
    auto scheduler = make_scheduler(1);
    std::atomic<int> ran{0};
    scheduler->submit(Task::create([] { throw std::runtime_error("boom"); }));
    scheduler->submit(Task::create([] { throw 42; }));
    Task expired = Task::create([&] { ++ran; });
    expired.deadline = Clock::now() - 1ms;
    scheduler->submit(std::move(expired));
    Task in_time = Task::create([&] { ++ran; });
    in_time.deadline = Clock::now() + 1h;
    scheduler->submit(std::move(in_time));
    scheduler->submit(Task::create([&] { ++ran; }));  // the worker carries on

    ASSERT_TRUE(eventually([&] { return scheduler->stats().tasks_completed == 5; }));
    const SchedulerStats stats = scheduler->stats();
    EXPECT_EQ(stats.tasks_failed, 3u);
    EXPECT_EQ(ran.load(), 2);
}

// The interpreter ends threads that ask for the GIL while it finalizes with
// pthread_exit; the unwind must pass through the worker, and a shutdown
// still ends (under UBSan, the catch that lets it pass must not report).
TEST(task_scheduler_test, a_task_that_ends_its_thread_lets_the_unwind_through) {
    auto scheduler = make_scheduler(1);
    scheduler->submit(Task::create([] { pthread_exit(nullptr); }));
    ASSERT_TRUE(eventually([] { return threads_named("quelm-worker-") == 0; }));
    scheduler->shutdown();
}

TEST(task_scheduler_test, shutdown_runs_what_is_queued_then_the_workers_end) {
    auto scheduler = make_scheduler(3);
    ASSERT_TRUE(eventually([] { return threads_named("quelm-worker-") == 3; }));
    Gate gate;
    std::atomic<int> ran{0};
    scheduler->submit(with_priority(gate.holder(), Priority::Critical));
    gate.wait_entered();
    for (int i = 0; i < 100; ++i) {
        scheduler->submit(with_priority([&] { ++ran; }, static_cast<Priority>(i % 4)));
    }
    scheduler->shutdown();
    gate.open();
    ASSERT_TRUE(eventually([&] { return ran.load() == 100; }));
    EXPECT_TRUE(eventually([] { return threads_named("quelm-worker-") == 0; }));
}

// Each priority goes to a different queue; none may take a task once the
// pool is shutting down, and the refused task is dropped on the caller's
// thread (its captures are released there), unrun and uncounted.
TEST(task_scheduler_test, submissions_after_shutdown_are_refused_and_dropped) {
    for (const Priority priority : {Priority::Low, Priority::Normal, Priority::High, Priority::Critical}) {
        auto scheduler = make_scheduler(2);
        std::atomic<int> ran{0};
        auto held = std::make_shared<int>(0);
        ASSERT_TRUE(scheduler->submit(with_priority([&] { ++ran; }, priority)));
        scheduler->shutdown();
        EXPECT_FALSE(scheduler->submit(with_priority([&, held] { ++ran; }, priority)));
        EXPECT_EQ(held.use_count(), 1) << "the refused task still holds what it captured";
        ASSERT_TRUE(eventually([&] { return scheduler->stats().tasks_completed == 1; }));
        const SchedulerStats stats = scheduler->stats();
        EXPECT_EQ(stats.tasks_submitted, 1u);
        EXPECT_EQ(stats.queue_depth, 0u);
        EXPECT_EQ(ran.load(), 1);
    }
}

// Submitters race shutdown from another thread: every task accepted runs,
// even when the workers were already on their way out.
TEST(task_scheduler_test, every_task_accepted_while_shutdown_races_is_run) {
    constexpr int rounds = 200;
    constexpr int per_thread = 50;
    for (int round = 0; round < rounds; ++round) {
        auto scheduler = make_scheduler(2);
        std::atomic<int> accepted{0};
        std::atomic<int> ran{0};
        std::thread submitter([&] {
            for (int i = 0; i < per_thread; ++i) {
                if (scheduler->submit(with_priority([&] { ++ran; }, static_cast<Priority>(i % 4)))) ++accepted;
            }
        });
        scheduler->shutdown();
        submitter.join();
        ASSERT_TRUE(eventually([&] { return ran.load() == accepted.load(); }))
            << "round " << round << ": " << accepted.load() << " accepted, " << ran.load() << " ran";
    }
}

// Waiting for the end after shutdown: by then every accepted task has run
// and every worker thread is gone.
TEST(task_scheduler_test, waiting_after_shutdown_returns_once_all_tasks_ran) {
    for (const std::size_t workers : {std::size_t{1}, std::size_t{3}}) {
        auto scheduler = make_scheduler(workers);
        Gate gate;
        std::atomic<int> ran{0};
        ASSERT_TRUE(scheduler->submit(Task::create(gate.holder())));
        gate.wait_entered();
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(scheduler->submit(with_priority([&] { ++ran; }, static_cast<Priority>(i % 4))));
        }
        scheduler->shutdown();
        std::thread opener([&] { gate.open(); });
        EXPECT_TRUE(scheduler->wait_until_ended());
        opener.join();
        EXPECT_EQ(ran.load(), 200) << workers;
        EXPECT_EQ(scheduler->stats().tasks_completed, 201u) << workers;
        EXPECT_TRUE(eventually([] { return threads_named("quelm-worker-") == 0; }));
    }
}

TEST(task_scheduler_test, a_worker_waiting_for_its_own_pool_is_refused) {
    auto scheduler = make_scheduler(2);
    std::promise<bool> answer;
    ASSERT_TRUE(scheduler->submit(Task::create([&] { answer.set_value(scheduler->wait_until_ended()); })));
    auto answered = answer.get_future();
    ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(answered.get());
}

TEST(task_scheduler_test, dropping_the_scheduler_ends_its_workers_after_its_tasks) {
    std::atomic<int> ran{0};
    {
        auto scheduler = make_scheduler(2);
        EXPECT_TRUE(eventually([] { return threads_named("quelm-worker-") == 2; }));
        for (int i = 0; i < 50; ++i) scheduler->submit(Task::create([&] { ++ran; }));
    }
    ASSERT_TRUE(eventually([&] { return ran.load() == 50; }));
    EXPECT_TRUE(eventually([] { return threads_named("quelm-worker-") == 0; }));
}

// One task at a time from several threads, each waited for before the
// next, so the workers go idle between every two: a submission that falls
// between a worker's last look and its sleep would leave that task
// unrun and this wait would time out.
TEST(task_scheduler_test, no_submission_is_lost_while_workers_go_idle) {
    auto scheduler = make_scheduler(2);
    constexpr int submitters = 3;
    constexpr int rounds = 1500;
    std::atomic<bool> stuck{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < submitters; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < rounds && !stuck; ++i) {
                std::promise<void> done;
                std::future<void> ran = done.get_future();
                scheduler->submit(with_priority([&done] { done.set_value(); }, static_cast<Priority>(i % 4)));
                if (ran.wait_for(5s) != std::future_status::ready) stuck = true;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(stuck);
    EXPECT_TRUE(eventually([&] { return scheduler->stats().tasks_completed == submitters * rounds; }));
}

TEST(task_scheduler_test, a_pool_without_workers_is_refused) {
    auto made = TaskScheduler::create(SchedulerConfig{0});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "a worker pool needs at least one worker");
    EXPECT_GE(SchedulerConfig{}.num_workers, 2u);
}

}  // namespace
}  // namespace quelm_scheduler

namespace quelm_scheduler {
namespace {

// CTest runs each case in a process of its own, so this one may install
// the process-wide log output.
TEST(task_scheduler_log_test, a_failed_task_and_each_worker_end_are_logged) {
    ASSERT_EQ(quelm_log::install("quelm_scheduler=debug,error", false), quelm_log::InstallResult::installed);
    testing::internal::CaptureStdout();
    {
        auto scheduler = make_scheduler(2);
        // Both named first: a worker not yet started would be missed below.
        ASSERT_TRUE(eventually([] { return threads_named("quelm-worker-") == 2; }));
        scheduler->submit(Task::create([] { throw std::runtime_error("boom"); }));
        ASSERT_TRUE(eventually([&] { return scheduler->stats().tasks_completed == 1; }));
        scheduler->shutdown();
        ASSERT_TRUE(eventually([] { return threads_named("quelm-worker-") == 0; }));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(ERROR quelm_scheduler::worker: Task panic on worker-[01]\n)"))) << out;
    EXPECT_NE(out.find("DEBUG quelm_scheduler::worker: Worker 0 shutting down\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DEBUG quelm_scheduler::worker: Worker 1 shutting down\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace quelm_scheduler
