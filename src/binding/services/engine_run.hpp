// QuelmEngine.run: serves an ASGI application until SIGINT and the drain.
#pragma once

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

PyObject* engine_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

inline constexpr const char* engine_run_doc =
    "run($self, app, host=..., port=8000, workers=0, sock_fd=None, routing='native')\n--\n\n"
    "Serve APP on HOST:PORT (or the listening socket SOCK_FD) until Ctrl+C.\n\n"
    "ROUTING 'native' reads the application's routes after its startup and\n"
    "answers a path none takes with 404, unless some entry could not be read\n"
    "exactly; 'app' hands every request not taken by a route added with\n"
    "add_route to the application. WORKERS event loops and runtime threads\n"
    "are started (0: one per processor). Blocks with the GIL released and\n"
    "returns None after the drain; raises OSError (errno, strerror) when it\n"
    "cannot listen, quelm._lifespan.LifespanStartupFailed when the\n"
    "application's startup fails.";

}  // namespace quelm_binding
