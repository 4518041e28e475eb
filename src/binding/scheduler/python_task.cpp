#include "binding/scheduler/python_task.hpp"

#include <string>

#include "binding/scheduler/worker_gil.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "log/log.hpp"

namespace quelm_binding {

namespace {

// The positional arguments as a tuple, read now: a tuple as it is, a list
// as its items at this moment (users pass lists as readily as tuples, and
// ThreadPoolExecutor spreads either); null for anything else, which is not
// called. A failed copy (out of memory) is logged like a failed call.
PyRef positional_arguments(PyObject* args) {
    if (PyTuple_Check(args)) return PyRef::borrow(args);
    if (!PyList_Check(args)) return PyRef();
    PyRef copy = PyRef::steal(PyList_AsTuple(args));
    if (!copy) {
        const std::string text = describe_pending_exception();
        quelm_log::log(quelm_log::Level::error, scheduler_log_target, "Scheduled task error: {}", text);
    }
    return copy;
}

}  // namespace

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

PythonTask::PythonTask(PyRef func, PyRef args, PyRef kwargs) noexcept
    : func_(std::move(func)), args_(std::move(args)), kwargs_(std::move(kwargs)) {}

void PythonTask::call() {
    PyObject* kwargs = kwargs_.get();
    PyRef args = positional_arguments(args_.get());
    if (args && (!kwargs || PyDict_Check(kwargs))) {
        PyRef result = PyRef::steal(PyObject_Call(func_.get(), args.get(), kwargs));
        if (!result) {
            const std::string text = describe_pending_exception();
            quelm_log::log(quelm_log::Level::error, scheduler_log_target, "Scheduled task error: {}", text);
        }
    }
}

void PythonTask::operator()() {
    // Not run once the interpreter is ending: dropped, its references
    // queued rather than released without the GIL.
    if (!take_worker_gil()) return;
    call();
    // Dropped here, with the GIL, rather than queued for later.
    func_.reset();
    args_.reset();
    kwargs_.reset();
    yield_worker_gil_if_held_long();
}

}  // namespace quelm_binding
