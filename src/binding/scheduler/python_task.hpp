// The native task that calls a Python callable on a worker thread.
#pragma once

#include "binding/toolkit/deferred_release.hpp"
#include "binding/toolkit/py.hpp"

namespace quelm_binding {

// Owns its references; may be moved to and destroyed on any thread.
class PythonTask {
public:
    // Takes new references; kwargs may be null (no keyword arguments).
    PythonTask(PyObject* func, PyObject* args, PyObject* kwargs) noexcept;
    PythonTask(PythonTask&&) noexcept = default;
    PythonTask& operator=(PythonTask&&) noexcept = default;

    // Calls func(*args, **kwargs) with the GIL, unless args is not a tuple
    // or kwargs not a dict by now (then nothing happens). An exception is
    // logged as "Scheduled task error: <Type>: <text>" and dropped. The
    // references are released with the GIL held. Runs on a worker thread
    // of the pool, which keeps the GIL into its next task (see the .cpp).
    void operator()();

private:
    DeferredRef func_;
    DeferredRef args_;
    DeferredRef kwargs_;
};

}  // namespace quelm_binding
