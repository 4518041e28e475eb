#include "binding/scheduler/python_task.hpp"

#include <string>

#include "binding/toolkit/gil.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "log/log.hpp"

namespace quelm_binding {

namespace {

constexpr std::string_view log_target = "_quelm_engine::scheduler";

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
    GilAcquire gil;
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
}

}  // namespace quelm_binding
