// The receive and send callables handed to an ASGI application, and the
// start of the application coroutine on an event loop.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "binding/py.hpp"
#include "binding/py_ref.hpp"
#include "core/response_channel.hpp"

namespace quelm_binding {

// Creates the two (unexported) types; called at module set-up.
void create_asgi_types(PyObject* module);

// GIL held. The body is copied into the receive object; the channel's
// producer side belongs to the send object, which closes it when freed.
std::pair<PyRef, PyRef> create_asgi_callables(std::string_view body,
                                              std::shared_ptr<quelm_core::ResponseChannel> channel);

// GIL held: app(scope, receive, send) scheduled on `loop`.
void run_asgi_on_loop(PyObject* app, PyObject* scope, PyObject* receive, PyObject* send, PyObject* loop);

}  // namespace quelm_binding
