// QuelmEngine.run: serves an ASGI application until SIGINT and the drain.
#pragma once

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

// Every argument, the address and the descriptor are checked before the engine is marked running
// and its route tree moved out, so a refused call leaves the engine untouched; with native
// routing, the application's routes are read only after Serving has run the startup, then the tree
// is frozen and handed to serve.
PyObject* engine_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

// The "name(signature)\n--\n\n" head is CPython's text-signature form, from which
// inspect.signature reads the parameters and their defaults.
inline constexpr const char* engine_run_doc =
    "run($self, app, host='0.0.0.0', port=8000, workers=0, sock_fd=None, routing='native',\n"
    "    ws_max_size=16777216, ws_max_queue=64, ws_ping_interval=None, ws_ping_timeout=None,\n"
    "    ws_per_message_deflate=False)\n--\n\n"
    "Serve APP on HOST:PORT (or the listening socket SOCK_FD) until Ctrl+C.\n\n"
    "ROUTING 'native' reads the application's routes after its startup and\n"
    "answers a path none takes with 404, unless some entry could not be read\n"
    "exactly; 'app' hands every request not taken by a route added with\n"
    "add_route to the application. WORKERS event loops and runtime threads\n"
    "are started (0: one per processor). A WebSocket message larger than\n"
    "WS_MAX_SIZE bytes closes its connection with 1009; once WS_MAX_QUEUE\n"
    "received messages wait for the application, the connection is no longer\n"
    "read. Each client is pinged every WS_PING_INTERVAL seconds and closed\n"
    "with 1011 when it has not answered in WS_PING_TIMEOUT (None or 0: no\n"
    "pings, no wait); WS_PER_MESSAGE_DEFLATE negotiates compression.\n"
    "Blocks with the GIL released and returns None after the drain; raises\n"
    "OSError (errno, strerror) when it cannot listen,\n"
    "quelm._lifespan.LifespanStartupFailed when the application's startup\n"
    "fails.";

}  // namespace quelm_binding
