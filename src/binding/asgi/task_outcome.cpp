#include "binding/asgi/task_outcome.hpp"

#include <string>
#include <string_view>

#include "binding/module_state.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "log/log.hpp"

namespace quelm_binding {

namespace {

constexpr std::string_view log_target = "_quelm_engine::handler";

// traceback.format_exception(exception), joined; empty if formatting fails.
std::string format_exception(PyObject* exception) {
    PyRef traceback = PyRef::steal(PyImport_ImportModule("traceback"));
    if (!traceback) return {};
    PyRef lines = PyRef::steal(PyObject_CallMethod(traceback.get(), "format_exception", "O", exception));
    if (!lines) return {};
    PyRef empty = PyRef::steal(PyUnicode_FromStringAndSize(nullptr, 0));
    if (!empty) return {};
    PyRef joined = PyRef::steal(PyUnicode_Join(empty.get(), lines.get()));
    if (!joined) return {};
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(joined.get(), &size);
    if (!utf8) return {};
    std::string_view text(utf8, static_cast<std::size_t>(size));
    // The log line ends itself.
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return std::string(text);
}

// True when what escaped is the ClientDisconnected our send raised (alone,
// or all that a group of exceptions holds): the client left, which is no
// fault of the application's.
bool client_gone(PyObject* exception) {
    PyObject* gone = module_state().asgi.client_disconnected;
    if (!gone) return false;  // never raised in this process
    const int direct = PyObject_IsInstance(exception, gone);
    if (direct != 0) return direct == 1;
    if (!PyObject_TypeCheck(exception, reinterpret_cast<PyTypeObject*>(PyExc_BaseExceptionGroup))) return false;
    PyRef parts = PyRef::steal(PyObject_CallMethod(exception, "split", "O", gone));
    return parts && PyTuple_Check(parts.get()) && PyTuple_GET_SIZE(parts.get()) == 2 &&
           PyTuple_GET_ITEM(parts.get(), 1) == Py_None;
}

void log_exception(PyObject* exception) {
    if (client_gone(exception)) {
        // Seen under every stream whose client leaves: not an error line.
        if (!quelm_log::enabled(quelm_log::Level::debug, log_target)) return;
        quelm_log::log(quelm_log::Level::debug, log_target, "The client left during the response\n{}",
                       format_exception(exception));
        return;
    }
    PyErr_Clear();
    if (!quelm_log::enabled(quelm_log::Level::error, log_target)) return;
    // Formatted here, on the loop's thread that holds the GIL anyway; only
    // the finished text goes to the log.
    std::string text = format_exception(exception);
    if (text.empty()) {
        PyErr_Clear();
        text = std::string(Py_TYPE(exception)->tp_name);
    }
    quelm_log::log(quelm_log::Level::error, log_target, "Exception in ASGI application\n{}", text);
}

}  // namespace

bool settle_task(PyObject* task) noexcept {
    bool escaped = false;
    // Taking the exception marks it retrieved: asyncio does not report it
    // again when the task is freed.
    PyRef cancelled = PyRef::steal(PyObject_CallMethodNoArgs(task, module_state().asgi.str_cancelled));
    if (cancelled && cancelled.get() == Py_False) {
        PyRef exception = PyRef::steal(PyObject_CallMethodNoArgs(task, module_state().asgi.str_exception));
        if (exception && exception.get() != Py_None) {
            escaped = true;
            try {
                log_exception(exception.get());
            } catch (...) {
                // Logging must not take the loop down with it.
            }
        }
    }
    PyErr_Clear();
    return escaped;
}

}  // namespace quelm_binding
