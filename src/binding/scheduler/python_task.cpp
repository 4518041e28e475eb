#include "binding/scheduler/python_task.hpp"

#include <chrono>
#include <string>

#include "binding/toolkit/gil.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "log/log.hpp"
#include "scheduler/worker_pool.hpp"

namespace quelm_binding {

namespace {

constexpr std::string_view log_target = "_quelm_engine::scheduler";

// Why a worker keeps the GIL from one task to the next: taking it costs a
// hand-over from whichever thread holds it, and a pool of tiny callables
// that took and gave it back per task spent its time in hand-overs (three
// times slower than a thread pool whose Python workers keep it). So a
// worker keeps the GIL while it finds Python tasks, up to `hold_limit` at a
// time, and gives it back when it runs out of work. Other Python threads
// still get it: the tasks' own bytecode honours the interpreter's switch
// requests, and the limit bounds runs of tasks that run no bytecode.
constexpr auto hold_limit = std::chrono::milliseconds(2);

// A worker's thread state lives from its first task until it runs out of
// work: it is made once per busy spell, not once per task (making and
// deleting one costs far more than a tiny task). The GIL given back after
// `hold_limit` keeps the thread state; running out of work deletes it, so
// an idle worker holds nothing of the interpreter's.
struct WorkerGil {
    PyGILState_STATE state{};
    PyThreadState* thread_state = nullptr;
    bool held = false;
    std::chrono::steady_clock::time_point since;
};

thread_local WorkerGil worker_gil;

// The pool's idle hook: out of work, leave the interpreter.
void leave_interpreter() noexcept {
    WorkerGil& w = worker_gil;
    if (!w.thread_state) return;
    if (!w.held) PyEval_RestoreThread(w.thread_state);
    w.thread_state = nullptr;
    w.held = false;
    PyGILState_Release(w.state);
}

void take_gil() {
    WorkerGil& w = worker_gil;
    if (w.held) return;
    if (!w.thread_state) {
        w.state = PyGILState_Ensure();
        w.thread_state = PyThreadState_Get();
        quelm_scheduler::set_idle_hook(&leave_interpreter);
    } else {
        PyEval_RestoreThread(w.thread_state);
    }
    w.held = true;
    w.since = std::chrono::steady_clock::now();
    drain_deferred_releases();
}

// After a long enough hold, lets other Python threads in; keeps the
// thread state for this worker's next task.
void yield_gil_if_held_long() noexcept {
    WorkerGil& w = worker_gil;
    if (w.held && std::chrono::steady_clock::now() - w.since > hold_limit) {
        w.held = false;
        PyEval_SaveThread();
    }
}

// "<qualified type name>: <str(exc)>" of the pending exception, cleared.
std::string describe_pending_exception() {
    PyRef exc = PyRef::steal(PyErr_GetRaisedException());
    PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(exc.get())));
    const char* name = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
    std::string text = name ? name : _PyType_Name(Py_TYPE(exc.get()));
    PyErr_Clear();
    text += ": ";
    PyRef message = PyRef::steal(PyObject_Str(exc.get()));
    const char* utf8 = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
    text += utf8 ? utf8 : "<exception str() failed>";
    PyErr_Clear();
    return text;
}

}  // namespace

PythonTask::PythonTask(PyObject* func, PyObject* args, PyObject* kwargs) noexcept
    : func_(DeferredRef::steal(func)), args_(DeferredRef::steal(args)), kwargs_(DeferredRef::steal(kwargs)) {}

void PythonTask::operator()() {
    take_gil();
    PyObject* args = args_.get();
    PyObject* kwargs = kwargs_.get();
    if (PyTuple_Check(args) && (!kwargs || PyDict_Check(kwargs))) {
        PyRef result = PyRef::steal(PyObject_Call(func_.get(), args, kwargs));
        if (!result) {
            const std::string text = describe_pending_exception();
            quelm_log::log(quelm_log::Level::error, log_target, "Scheduled task error: {}", text);
        }
    }
    // Dropped here, with the GIL, rather than queued for later.
    func_.reset();
    args_.reset();
    kwargs_.reset();
    yield_gil_if_held_long();
}

}  // namespace quelm_binding
