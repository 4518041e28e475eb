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

struct WorkerGil {
    bool held = false;
    PyGILState_STATE state{};
    std::chrono::steady_clock::time_point since;
};

thread_local WorkerGil worker_gil;

void give_back_gil() noexcept {
    if (!worker_gil.held) return;
    worker_gil.held = false;
    PyGILState_Release(worker_gil.state);
}

void take_gil() {
    if (worker_gil.held) return;
    worker_gil.state = PyGILState_Ensure();
    worker_gil.held = true;
    worker_gil.since = std::chrono::steady_clock::now();
    quelm_scheduler::set_idle_hook(&give_back_gil);
    drain_deferred_releases();
}

// "<qualified type name>: <str(exc)>" of the pending exception, cleared.
std::string describe_pending_exception() {
    PyRef exc = PyRef::steal(PyErr_GetRaisedException());
    std::string text;
    PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(exc.get())));
    const char* name = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
    text = name ? name : _PyType_Name(Py_TYPE(exc.get()));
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
    if (std::chrono::steady_clock::now() - worker_gil.since > hold_limit) give_back_gil();
}

}  // namespace quelm_binding
