// The receive() side of a WebSocket: events from the connection's reader,
// handed to the application one per call, in order.
//
// A call that finds an event gets a future already resolved with it. A call
// that finds none gets a pending future; when the reader next pushes, it
// posts a ResolveReceives to the loop's work queue, which pairs the waiting
// futures with the events in order on the loop's own thread. No thread
// waits for a message.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "binding/asgi/loop_queue.hpp"
#include "binding/toolkit/deferred_release.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "channel/message_queue.hpp"

namespace quelm_binding {

class WebSocketReceiver : public std::enable_shared_from_this<WebSocketReceiver> {
public:
    WebSocketReceiver(std::shared_ptr<quelm_channel::MessageQueue> events, std::shared_ptr<LoopQueue> queue)
        : events_(std::move(events)), queue_(std::move(queue)) {}

    // On the loop's thread, GIL held: the future of one receive() call.
    PyRef receive();
    // Any thread: the reader pushed while the application waits.
    void wake();
    // On the loop's thread, GIL held: resolves waiting futures with the
    // events there are, in order.
    void resolve_waiting() noexcept;
    // The receive object is gone: nobody takes events any more.
    void close();

    int traverse(visitproc visit, void* arg);
    void clear() noexcept;

private:
    // Drops the waiting futures at the front that are done already (their
    // task was cancelled) and returns the first one still waiting.
    PyRef first_waiting();

    std::shared_ptr<quelm_channel::MessageQueue> events_;
    std::shared_ptr<LoopQueue> queue_;
    // Only the loop's thread changes it; the lock is for the collector,
    // which may traverse from another thread.
    std::mutex mutex_;
    std::vector<DeferredRef> waiting_;
};

}  // namespace quelm_binding
