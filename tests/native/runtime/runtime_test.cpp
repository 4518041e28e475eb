/*
 * Tests the thread-pool Runtime. start returns a result that is tested for truth, reports error()
 * on failure and holds a pointer to a running pool whose executor accepts posted handlers.
 * Handlers run on threads named by the prefix plus an index, and stop ends them and may be
 * repeated. An idle pool keeps waiting for work, and a handler that throws does not stop later
 * handlers on the same thread.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using quelm_runtime::Runtime;

std::string current_thread_name() {
    // Linux thread names fit in 16 bytes with the terminator. Zero-filling leaves an empty name if
    // the call fails.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(runtime_test, work_runs_on_the_named_threads_until_stop) {
    auto started = Runtime::start(2, "quelm-test-");
    ASSERT_TRUE(started) << started.error();
    Runtime& runtime = *started.value();
    EXPECT_EQ(runtime.size(), 2u);

    std::mutex mutex;
    std::set<std::string> names;
    std::atomic<int> done{0};
    for (int i = 0; i < 200; ++i) {
        boost::asio::post(runtime.executor(), [&] {
            {
                std::lock_guard lock(mutex);
                names.insert(current_thread_name());
            }
            ++done;
        });
    }
    // This polls for up to about one second (500 × 2 ms) instead of blocking, so a lost handler
    // fails the count instead of hanging the test.
    for (int i = 0; i < 500 && done.load() < 200; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(done.load(), 200);
    // Names are checked but not counted: either thread, or both, may have run the 200 handlers.
    for (const auto& name : names) EXPECT_TRUE(name == "quelm-test-0" || name == "quelm-test-1") << name;

    runtime.stop();
    runtime.stop();  // idempotent
    EXPECT_EQ(runtime.size(), 0u);
}

TEST(runtime_test, idle_runtime_waits_for_work_instead_of_returning) {
    auto started = Runtime::start(1, "quelm-idle-");
    ASSERT_TRUE(started);
    // The pool sits idle for a while first. The later post must still run, so its threads must not
    // exit when no work is queued.
    std::this_thread::sleep_for(20ms);
    std::promise<void> ran;
    boost::asio::post(started.value()->executor(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
}

TEST(runtime_test, a_throwing_task_does_not_end_its_thread) {
    auto started = Runtime::start(1, "quelm-throw-");
    ASSERT_TRUE(started);
    auto& runtime = *started.value();
    boost::asio::post(runtime.executor(), [] { throw std::runtime_error("task failed"); });
    std::promise<void> ran;
    boost::asio::post(runtime.executor(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
}

}  // namespace
