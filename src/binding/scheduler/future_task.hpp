// The native task behind quelm.PoolExecutor: calls a Python callable on a
// pool worker and settles a concurrent.futures.Future with its outcome.
#pragma once

#include <atomic>
#include <memory>

#include "binding/toolkit/deferred_release.hpp"
#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

// Set by the executor's shutdown(cancel_futures=True): tasks that have not
// started cancel their futures instead of running.
using CancelQueued = std::shared_ptr<const std::atomic<bool>>;

// Owns its references; may be moved to and destroyed on any thread.
class FutureTask {
public:
    // kwargs may be null. `future` is a pool future (quelm._pool): a
    // concurrent.futures.Future whose condition is made on first use and
    // kept in its `_cond` attribute. GIL held.
    FutureTask(PyRef future, PyRef func, PyRef args, PyRef kwargs, CancelQueued cancel_queued) noexcept;
    FutureTask(FutureTask&&) noexcept = default;
    FutureTask& operator=(FutureTask&&) noexcept = default;

    // Marks the future running (or finds it cancelled and stops), calls
    // func(*args, **kwargs) and sets its result or exception, all with the
    // GIL, which the worker keeps into its next task as for PythonTask.
    void operator()();

private:
    void run();

    DeferredRef future_;
    DeferredRef func_;
    DeferredRef args_;
    DeferredRef kwargs_;
    CancelQueued cancel_queued_;
};

}  // namespace quelm_binding
