// Runtime: one asio::io_context served by a fixed set of named threads.
// The HTTP server runs on one; the scheduler and the executor will run on
// theirs. Threads are joined when the runtime stops or is destroyed, so no
// joinable thread is ever left behind.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace quelm_runtime {

class Runtime {
public:
    // Starts `threads` (>= 1) threads named "<name_prefix><i>" (cut to the
    // kernel's 15 bytes), each running the context until stop(). Fails with
    // the system's reason when a thread cannot be made; the threads made
    // before it are stopped and joined first.
    static quelm_base::Result<std::unique_ptr<Runtime>, std::string> start(std::size_t threads,
                                                                           std::string_view name_prefix);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    boost::asio::io_context& context() noexcept { return io_; }
    boost::asio::any_io_executor executor() noexcept { return io_.get_executor(); }
    std::size_t size() const noexcept { return threads_.size(); }

    // Stops the context (pending work is dropped) and joins every thread.
    // Idempotent; must not be called from one of the runtime's threads.
    void stop() noexcept;

private:
    explicit Runtime(std::size_t threads);

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace quelm_runtime
