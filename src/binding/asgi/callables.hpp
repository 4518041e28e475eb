// The receive and send callables handed to an ASGI application (their
// types, made per request here; served by http_receive, http_send and the
// websocket_ files, sends held back by a slow reader in held_sends), and
// the application's task on an event loop, from its start to its end.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "binding/asgi/loop_queue.hpp"
#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "channel/response_channel.hpp"

namespace quelm_binding {

// The two (unexported) types, made at module set-up.
PyTypeObject* create_receive_type(PyObject* module);
PyTypeObject* create_send_type(PyObject* module);

class BodyFeed;

// GIL held. The body is moved into the receive object; the channel's
// producer side belongs to the send object, which closes it when freed.
// `queue` is the loop the callables serve on (for late disconnect events).
// `head_request`: the response's body is never written. With a `feed`, the
// body is streamed through it and `body` is unused.
std::pair<PyRef, PyRef> create_asgi_callables(std::string body, std::shared_ptr<quelm_channel::ResponseChannel> channel,
                                              std::shared_ptr<LoopQueue> queue, bool head_request = false,
                                              std::shared_ptr<BodyFeed> feed = nullptr);

class WebSocketReceiver;

// GIL held. The callables of a WebSocket: receive takes the connection's
// events from `receiver`; send puts the application's messages on
// `outgoing` (its start is the accept, or the answer that refuses the
// handshake), which it closes when freed.
std::pair<PyRef, PyRef> create_websocket_callables(std::shared_ptr<WebSocketReceiver> receiver,
                                                   std::shared_ptr<quelm_channel::ResponseChannel> outgoing,
                                                   std::shared_ptr<LoopQueue> queue);

// On the loop's thread, GIL held: app(scope, receive, send) started as a
// task of that loop and kept referenced, with `send`, until it is done.
void start_asgi_on_loop(const LoopContext& context, PyObject* app, PyObject* scope, PyObject* receive,
                        PyObject* send);

// GIL held, the runtime stopped: the connection of the HTTP response that
// `send` (a send callable) writes to is gone. Its pending receive() calls
// get http.disconnect, its later sends raise ClientDisconnected. A
// WebSocket's send, or any other object, is left alone.
void disconnect_response(PyObject* send) noexcept;

// On the loop's thread, GIL held: the application's task is done. What
// escaped it is logged; a response it left without a start is answered 500
// at once, a body it left unfinished is cut short. Leaves no exception
// pending.
void application_done(PyObject* task, PyObject* send) noexcept;

}  // namespace quelm_binding
