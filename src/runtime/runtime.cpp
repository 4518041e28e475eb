/*
 * Runs a boost::asio io_context on a pool of named threads. start checks the thread count, builds
 * the Runtime and launches each thread into serve. stop resets work_, stops the context and joins
 * every thread; the destructor calls it too.
 */
#include "runtime/runtime.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "base/thread_limit.hpp"
#include "log/log.hpp"

namespace quelm_runtime {

namespace {

constexpr std::string_view log_target = "quelm_runtime";
// The kernel keeps 15 bytes of a thread's name.
constexpr std::size_t max_thread_name = 15;

// A handler that throws must not end the thread (and with it the process):
// the failure is logged and the thread goes on serving the context.
void serve(boost::asio::io_context& io) noexcept {
    // run() is entered again after an exception is logged; only a normal return ends the thread.
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            quelm_log::log(quelm_log::Level::error, log_target, "Runtime task failed: {}", e.what());
        } catch (...) {
            quelm_log::log(quelm_log::Level::error, log_target, "Runtime task failed: unknown exception");
        }
    }
}

}  // namespace

// Reserving up front keeps emplace_back from reallocating threads_ while threads start.
Runtime::Runtime(std::size_t threads) : io_(static_cast<int>(threads)), work_(io_.get_executor()) {
    threads_.reserve(threads);
}

quelm_base::Result<std::unique_ptr<Runtime>, std::string> Runtime::start(std::size_t threads,
                                                                          std::string_view name_prefix) {
    // Zero is treated as one thread.
    if (threads == 0) threads = 1;
    if (const std::size_t limit = quelm_base::system_thread_limit(); threads > limit) {
        return quelm_base::Err{std::to_string(threads) + " threads exceed the system's limit of " +
                               std::to_string(limit)};
    }
    std::unique_ptr<Runtime> runtime(new Runtime(threads));
    for (std::size_t i = 0; i < threads; ++i) {
        // Prefix "quelm-worker-" with i = 123 is cut to "quelm-worker-12"; Linux rejects longer
        // names in pthread_setname_np.
        const std::string name = (std::string(name_prefix) + std::to_string(i)).substr(0, max_thread_name);
        try {
            // Captures the address of io_, which stays put because the Runtime lives on the heap.
            runtime->threads_.emplace_back([io = &runtime->io_, name] {
                pthread_setname_np(pthread_self(), name.c_str());
                serve(*io);
            });
        } catch (const std::system_error& e) {
            // Joins the threads already started before reporting the failure.
            runtime->stop();
            return quelm_base::Err{e.code().message()};
        }
    }
    return runtime;
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() noexcept {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    // Clearing leaves nothing to join when the destructor calls stop after an explicit stop.
    threads_.clear();
}

}  // namespace quelm_runtime
