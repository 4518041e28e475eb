// The application's lifespan (startup before serving, shutdown after the
// drain), driven through the package's quelm._lifespan helper on one of the
// engine's event loops.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "binding/toolkit/deferred_release.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

// The least time the application's shutdown is given, however short the
// drain (whose length bounds it otherwise).
inline constexpr auto min_lifespan_shutdown = std::chrono::seconds(1);

class Lifespan {
public:
    // Runs the startup on `loop` and waits for it. GIL held; the wait
    // releases it. Throws PythonError: quelm._lifespan.LifespanStartupFailed
    // when the application's startup failed, a KeyboardInterrupt when Ctrl+C
    // came first (the startup is then cancelled).
    static Lifespan start(PyObject* app, PyObject* loop);

    // What the startup left in the lifespan state, for every request's
    // scope; a new reference, or null when it left nothing.
    DeferredRef request_state() const;

    // Runs the shutdown and waits for it, `timeout` at most (then it is
    // cancelled: whatever the application does, the run ends); failures (an
    // interrupt, no answer in time) are logged, never raised. GIL held.
    void shutdown(std::chrono::milliseconds timeout) noexcept;

private:
    PyRef helper_;
    bool supported_ = false;
};

}  // namespace quelm_binding
