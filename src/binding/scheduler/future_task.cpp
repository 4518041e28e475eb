#include "binding/scheduler/future_task.hpp"

#include <string>

#include "binding/module_state.hpp"
#include "binding/scheduler/python_task.hpp"
#include "binding/scheduler/worker_gil.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "log/log.hpp"

namespace quelm_binding {

namespace {

// Why a future may be settled without its lock: concurrent.futures guards
// a future's state with its condition, and every method that waits for it
// or adds a callback or cancels it takes that condition first. A pool
// future makes its condition on first use, so while `_cond` is absent no
// thread waits on the future, no callback is registered and no cancel is
// under way; and this thread holds the GIL, so none can start between the
// look and the write (no Python code runs in between). The state then
// moves as set_running_or_notify_cancel and set_result would move it, at a
// fraction of their cost (a Condition made and taken per future was most
// of a tiny task's time). Once `_cond` exists, the future's own methods
// are called, under its lock.
bool unwatched(PyObject* future) {
    PyObject* cond = nullptr;
    const int found = PyObject_GetOptionalAttr(future, module_state().scheduler.str_future_cond, &cond);
    const PyRef owned = PyRef::steal(cond);
    if (found < 0) PyErr_Clear();
    return found == 0;
}

bool state_is(PyObject* future, PyObject* word) {
    PyRef state = PyRef::steal(PyObject_GetAttr(future, module_state().scheduler.str_future_state));
    if (!state) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(state.get()) && PyUnicode_Compare(state.get(), word) == 0;
}

void log_pending(const char* what) {
    const std::string text = describe_pending_exception();
    quelm_log::log(quelm_log::Level::error, scheduler_log_target, "Scheduled task error: {}: {}", what, text);
}

// PENDING -> RUNNING; false when the future was cancelled (its waiters
// are told) or cannot be started.
bool start(PyObject* future) {
    const SchedulerState& st = module_state().scheduler;
    if (unwatched(future) && state_is(future, st.str_pending)) {
        if (PyObject_SetAttr(future, st.str_future_state, st.str_running) == 0) return true;
        PyErr_Clear();
    }
    PyRef started = PyRef::steal(PyObject_CallMethodNoArgs(future, st.str_set_running_or_notify_cancel));
    if (!started) {
        log_pending("set_running_or_notify_cancel");
        return false;
    }
    return started.get() == Py_True;
}

void settle_result(PyObject* future, PyObject* result) {
    const SchedulerState& st = module_state().scheduler;
    if (unwatched(future) && state_is(future, st.str_running)) {
        if (PyObject_SetAttr(future, st.str_future_result, result) == 0 &&
            PyObject_SetAttr(future, st.str_future_state, st.str_finished) == 0) {
            return;
        }
        PyErr_Clear();
    }
    PyRef done = PyRef::steal(PyObject_CallMethodOneArg(future, st.str_set_result, result));
    if (!done) log_pending("set_result");
}

// The pending exception becomes the future's.
void settle_exception(PyObject* future) {
    PyRef exc = PyRef::steal(PyErr_GetRaisedException());
    PyRef done =
        PyRef::steal(PyObject_CallMethodOneArg(future, module_state().scheduler.str_set_exception, exc.get()));
    if (!done) log_pending("set_exception");
}

void cancel(PyObject* future) {
    const SchedulerState& st = module_state().scheduler;
    PyRef cancelled = PyRef::steal(PyObject_CallMethodNoArgs(future, st.str_cancel));
    if (!cancelled) {
        log_pending("cancel");
        return;
    }
    // Tells wait() and as_completed() callers, as the executor's own
    // cancellation would when the task came up.
    PyRef notified = PyRef::steal(PyObject_CallMethodNoArgs(future, st.str_set_running_or_notify_cancel));
    if (!notified) log_pending("set_running_or_notify_cancel");
}

}  // namespace

FutureTask::FutureTask(PyRef future, PyRef func, PyRef args, PyRef kwargs, CancelQueued cancel_queued) noexcept
    : future_(std::move(future)),
      func_(std::move(func)),
      args_(std::move(args)),
      kwargs_(std::move(kwargs)),
      cancel_queued_(std::move(cancel_queued)) {}

void FutureTask::run() {
    PyObject* future = future_.get();
    if (cancel_queued_->load(std::memory_order_acquire)) {
        cancel(future);
        return;
    }
    if (!start(future)) return;
    PyRef result = PyRef::steal(PyObject_Call(func_.get(), args_.get(), kwargs_.get()));
    if (result) {
        settle_result(future, result.get());
    } else {
        settle_exception(future);
    }
}

void FutureTask::operator()() {
    // Not run once the interpreter is ending: dropped, its references
    // queued rather than released without the GIL.
    if (!take_worker_gil()) return;
    run();
    // Dropped here, with the GIL, rather than queued for later.
    func_.reset();
    args_.reset();
    kwargs_.reset();
    future_.reset();
    yield_worker_gil_if_held_long();
}

}  // namespace quelm_binding
