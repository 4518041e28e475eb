// The application's lifespan (startup before serving, shutdown after the
// drain), driven through the package's quelm._lifespan helper on one of the
// engine's event loops.
#pragma once

#include <optional>
#include <string>

#include "binding/toolkit/deferred_release.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

class Lifespan {
public:
    // Runs the startup on `loop` and waits for it. GIL held; the wait
    // releases it. Throws PythonError (a KeyboardInterrupt among others).
    static Lifespan start(PyObject* app, PyObject* loop);

    // Why the application's startup failed; empty when it did not.
    const std::optional<std::string>& startup_failure() const noexcept { return startup_failure_; }

    // What the startup left in the lifespan state, for every request's
    // scope; a new reference, or null when it left nothing.
    DeferredRef request_state() const;

    // Runs the shutdown and waits for it; failures (an interrupt among them)
    // are logged, never raised. GIL held.
    void shutdown() noexcept;

private:
    PyRef helper_;
    bool supported_ = false;
    std::optional<std::string> startup_failure_;
};

}  // namespace quelm_binding
