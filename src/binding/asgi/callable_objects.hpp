// What the receive and send callables an application is handed hold: one
// type each for HTTP and WebSocket, the halves each uses set by the
// callables' maker (callables.cpp). Shared by the files that serve them.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "binding/asgi/body_feed.hpp"
#include "binding/asgi/disconnect_waiters.hpp"
#include "binding/asgi/held_sends.hpp"
#include "binding/asgi/loop_queue.hpp"
#include "binding/asgi/ready_awaitable.hpp"
#include "binding/asgi/websocket_receive.hpp"
#include "binding/asgi/websocket_send.hpp"
#include "binding/toolkit/py.hpp"
#include "channel/response_channel.hpp"

namespace quelm_binding {

PyObject* receive_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept;
PyObject* send_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept;

// The vectorcall pointer comes first: the types publish its offset, so
// calls skip the argument tuple and dict.
struct AsgiReceive {
    vectorcallfunc vectorcall = receive_vectorcall;
    std::string body;
    std::shared_ptr<LoopQueue> queue;
    std::atomic<bool> body_taken{false};
    std::shared_ptr<quelm_channel::ResponseChannel> channel;
    std::shared_ptr<DisconnectWaiters> waiters;
    // Set when the body is streamed; `body` is then unused.
    std::shared_ptr<BodyFeed> feed;
    // Set for a WebSocket: every call takes the connection's next event.
    std::shared_ptr<WebSocketReceiver> websocket;

    ~AsgiReceive() {
        if (websocket) websocket->close();
    }

    int traverse(visitproc visit, void* arg) {
        if (feed) {
            if (const int status = feed->traverse(visit, arg)) return status;
        }
        if (websocket) return websocket->traverse(visit, arg);
        return waiters ? waiters->traverse(visit, arg) : 0;
    }
    void clear() noexcept {
        if (feed) feed->clear();
        if (websocket) websocket->clear();
        if (waiters) waiters->clear();
    }
};

struct AsgiSend {
    vectorcallfunc vectorcall = send_vectorcall;
    std::shared_ptr<quelm_channel::ResponseChannel> channel;
    std::shared_ptr<LoopQueue> queue;
    std::shared_ptr<HeldSends> held;  // made at the first held send
    // A WebSocket: the channel carries its messages, not a response body.
    bool websocket = false;
    WebSocketPhase websocket_phase = WebSocketPhase::handshake;
    // The answer to a HEAD request: its body is never written, so a body
    // sent after the head went out reaches no one and is no fault.
    bool head_request = false;
    // The application has sent its last body message.
    bool body_finished = false;
    // The server stopped serving the connection (see disconnect_response):
    // every later send raises.
    bool cut_off = false;
    // Released without finishing: a response with no start is answered
    // 500, a body left unfinished is cut short.
    ~AsgiSend() {
        if (channel) channel->close_producer();
    }

    int traverse(visitproc visit, void* arg) { return held ? held->traverse(visit, arg) : 0; }
    void clear() noexcept {
        if (held) held->clear();
    }

    // GIL held. A new reference to what send() returns for a pushed chunk:
    // done at once, or pending while the channel holds the chunk (a slow
    // reader: the loop goes on with other work meanwhile).
    PyObject* answer(quelm_channel::ResponseChannel::Push pushed) {
        if (pushed.result == quelm_channel::ResponseChannel::PushResult::held) {
            return HeldSends::future_for(held, *channel, queue, pushed.ticket);
        }
        return ready_none();
    }
};

}  // namespace quelm_binding
