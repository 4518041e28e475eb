// QuelmEngine.run: serves an ASGI application until SIGINT and the drain.
#pragma once

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

PyObject* engine_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

inline constexpr const char* engine_run_doc =
    "run($self, app, host=..., port=8000, workers=0, sock_fd=None)\n--\n\n"
    "Serve APP on HOST:PORT (or the listening socket SOCK_FD) until Ctrl+C.\n\n"
    "The application's routes join the routes added with add_route; WORKERS\n"
    "event loops and runtime threads are started (0: one per processor).\n"
    "Blocks with the GIL released and returns None after a 30 s drain;\n"
    "raises OSError (errno, strerror) when it cannot listen.";

}  // namespace quelm_binding
