// EventLoopHandle: the pool of asyncio event loops that run the application,
// one loop per native thread. Handles are cheap to clone; clones share the
// rotation counter, so requests rotate over the loops globally.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "binding/deferred_release.hpp"
#include "binding/loop_queue.hpp"
#include "binding/py.hpp"

namespace quelm_binding {

inline constexpr const char* loop_thread_prefix = "quelm-asyncio-loop-";

class EventLoopHandle {
public:
    // Starts `count` (>= 1) loops on named threads and waits, with the GIL
    // released, up to 5 s until each has installed its loop. GIL held on
    // entry and exit; throws PythonError with the exception set.
    static EventLoopHandle start(std::size_t count);

    // A second handle on the same loops; takes the GIL itself.
    EventLoopHandle clone() const;

    // Asks every loop to stop; GIL held. The threads end on their own.
    void stop() const;

    // The next loop in rotation: its work queue, shared so that work can be
    // posted to it from any thread without the GIL.
    const std::shared_ptr<LoopQueue>& next_queue() const noexcept {
        std::size_t i = next_index_->fetch_add(1, std::memory_order_relaxed);
        return queues_[i % queues_.size()];
    }

    std::size_t size() const noexcept { return loops_.size(); }

    // The i-th loop object (borrowed); GIL held to use it.
    PyObject* loop(std::size_t i) const noexcept { return loops_[i].get(); }

private:
    EventLoopHandle() = default;

    // May be dropped on a thread without the GIL (the handler lives on the
    // runtime's threads), hence DeferredRef.
    std::vector<DeferredRef> loops_;
    std::vector<std::shared_ptr<LoopQueue>> queues_;  // parallel to loops_
    std::shared_ptr<std::atomic<bool>> running_;
    std::shared_ptr<std::atomic<std::size_t>> next_index_;
};

}  // namespace quelm_binding
