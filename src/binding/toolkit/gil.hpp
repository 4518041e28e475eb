// Non-copyable guards for the GIL and for a pending Python error.
//
// GilAcquire may be used from any native thread; on acquiring it also drops
// the references that threads without the GIL handed to the deferred-release
// queue. GilRelease lets other Python threads run while native code blocks;
// nothing inside its scope may touch a Python object.
#pragma once

#include "binding/toolkit/deferred_release.hpp"
#include "binding/toolkit/py.hpp"

namespace quelm_binding {

class GilAcquire {
public:
    GilAcquire() noexcept : state_(PyGILState_Ensure()) { drain_deferred_releases(); }
    ~GilAcquire() { PyGILState_Release(state_); }
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

private:
    PyGILState_STATE state_;
};

class GilRelease {
public:
    GilRelease() noexcept : save_(PyEval_SaveThread()) {}
    ~GilRelease() {
        PyEval_RestoreThread(save_);
        drain_deferred_releases();
    }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* save_;
};

// Saves the pending exception and restores it on scope exit, so cleanup
// code may call into Python without losing the original error.
class ErrorScope {
public:
    ErrorScope() noexcept : saved_(PyErr_GetRaisedException()) {}
    ~ErrorScope() { PyErr_SetRaisedException(saved_); }
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;

private:
    PyObject* saved_;
};

}  // namespace quelm_binding
