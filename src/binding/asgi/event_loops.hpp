// The asyncio event loops that run the application, one per native thread.
//
// EventLoopPool owns the loops and their threads: it starts them, and on
// destruction stops every loop and joins its thread, so that no loop thread
// outlives the run that started it (one still running while the interpreter
// finalises would be torn down mid-call). EventLoopHandle is what request
// flows keep: the loops' work queues in rotation, no Python object at all.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "binding/asgi/loop_queue.hpp"
#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

inline constexpr const char* loop_thread_prefix = "quelm-asyncio-loop-";

class EventLoopHandle {
public:
    // The next loop in rotation: its work queue, shared so that work can be
    // posted to it from any thread without the GIL. Copies of a handle share
    // the rotation, so requests rotate over the loops globally.
    const std::shared_ptr<LoopQueue>& next_queue() const noexcept {
        std::size_t i = next_index_->fetch_add(1, std::memory_order_relaxed);
        return queues_[i % queues_.size()];
    }

private:
    friend class EventLoopPool;
    std::vector<std::shared_ptr<LoopQueue>> queues_;
    std::shared_ptr<std::atomic<std::size_t>> next_index_ = std::make_shared<std::atomic<std::size_t>>(0);
};

class EventLoopPool {
public:
    // Starts `count` (>= 1) loops on named threads and waits, with the GIL
    // released, up to 5 s until each has installed its loop. GIL held on
    // entry and exit; throws PythonError with the exception set, after
    // stopping whatever it had started.
    explicit EventLoopPool(std::size_t count);
    // GIL held: stop_and_join().
    ~EventLoopPool();
    EventLoopPool(const EventLoopPool&) = delete;
    EventLoopPool& operator=(const EventLoopPool&) = delete;

    EventLoopHandle handle() const { return handle_; }
    // The i-th loop object (borrowed); GIL held to use it.
    PyObject* loop(std::size_t i) const noexcept { return loops_[i].get(); }
    // The i-th loop's work queue.
    const std::shared_ptr<LoopQueue>& queue(std::size_t i) const noexcept { return handle_.queues_[i]; }
    std::size_t size() const noexcept { return loops_.size(); }

    // GIL held. Asks every loop to stop and waits, with the GIL released,
    // for their threads to end; a thread still busy after the grace period
    // (an application blocking its loop) is left to end on its own.
    void stop_and_join() noexcept;

private:
    std::vector<PyRef> loops_;
    std::vector<std::thread> threads_;
    EventLoopHandle handle_;
    std::shared_ptr<std::atomic<std::size_t>> ready_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<std::atomic<std::size_t>> finished_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace quelm_binding
