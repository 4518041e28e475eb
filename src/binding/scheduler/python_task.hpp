// The native task that calls a Python callable on a worker thread.
#pragma once

#include <string>
#include <string_view>

#include "binding/toolkit/deferred_release.hpp"
#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

// Log target of failures in scheduled Python code.
inline constexpr std::string_view scheduler_log_target = "_quelm_engine::scheduler";

// "<qualified type name>: <str(exc)>" of the pending exception, which is
// cleared ("<exception str() failed>" stands for a text that fails).
std::string describe_pending_exception();

// Owns its references; may be moved to and destroyed on any thread.
class PythonTask {
public:
    // kwargs may be null (no keyword arguments). GIL held.
    PythonTask(PyRef func, PyRef args, PyRef kwargs) noexcept;
    PythonTask(PythonTask&&) noexcept = default;
    PythonTask& operator=(PythonTask&&) noexcept = default;

    // Calls func(*args, **kwargs) with the GIL, unless args is neither a
    // tuple nor a list or kwargs not a dict by now (then nothing happens). An exception is
    // logged as "Scheduled task error: <Type>: <text>" and dropped. The
    // references are released with the GIL held. Runs on a worker thread
    // of the pool, which keeps the GIL into its next task (see the .cpp).
    void operator()();

private:
    // The call itself; every reference it makes is gone when it returns,
    // before the worker may give the GIL back.
    void call();

    DeferredRef func_;
    DeferredRef args_;
    DeferredRef kwargs_;
};

}  // namespace quelm_binding
