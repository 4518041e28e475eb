/*
 * Drives the application's lifespan through a helper object built by the quelm._lifespan module.
 * start() builds the helper, runs its startup, reads whether the application took part, and turns
 * a failed startup into one error log line plus a raised LifespanStartupFailed. request_state()
 * reads the state dict the helper keeps. shutdown() runs only when the startup found the
 * application taking part, and it only logs what goes wrong, since it cannot throw.
 */
#include "binding/asgi/lifespan.hpp"

#include <algorithm>
#include <string_view>

#include "binding/toolkit/errors.hpp"
#include "log/log.hpp"

namespace quelm_binding {

namespace {

constexpr std::string_view log_target = "_quelm_engine::lifespan";

// None from the helper means success; any other result is taken as the failure, given as its
// str(). Throws PythonError when str() or its UTF-8 encoding fails.
std::optional<std::string> failure_text(PyObject* result) {
    if (result == Py_None) return std::nullopt;
    PyRef text = PyRef::check(PyObject_Str(result));
    const char* utf8 = PyUnicode_AsUTF8(text.get());
    if (!utf8) throw PythonError{};
    return std::string(utf8);
}

// What the application raised, with its traceback, at debug level: the
// error line stays one line at the levels most run with.
void log_raised(PyObject* helper) noexcept {
    if (!quelm_log::enabled(quelm_log::Level::debug, log_target)) return;
    PyRef text = PyRef::steal(PyObject_GetAttrString(helper, "error_traceback"));
    Py_ssize_t size = 0;
    const char* utf8 = text && PyUnicode_Check(text.get()) ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (utf8) quelm_log::log(quelm_log::Level::debug, log_target, "{}", std::string_view(utf8, static_cast<std::size_t>(size)));
    // Clears whatever the attribute lookup or the encoding raised, so this noexcept function never
    // leaves an exception pending.
    PyErr_Clear();
}

}  // namespace

Lifespan Lifespan::start(PyObject* app, PyObject* loop) {
    Lifespan lifespan;
    PyRef module = PyRef::check(PyImport_ImportModule("quelm._lifespan"));
    lifespan.helper_ = PyRef::check(PyObject_CallMethod(module.get(), "Lifespan", "OO", app, loop));
    quelm_log::log(quelm_log::Level::info, log_target, "Waiting for application startup");
    PyRef result = PyRef::check(PyObject_CallMethod(lifespan.helper_.get(), "startup", nullptr));
    const std::optional<std::string> failure = failure_text(result.get());
    PyRef supported = PyRef::check(PyObject_GetAttrString(lifespan.helper_.get(), "supported"));
    // Only the True singleton counts; any other value, even a truthy one, leaves supported_ false.
    lifespan.supported_ = supported.get() == Py_True;
    if (failure) {
        // The log line is the one report; the exception tells the caller.
        quelm_log::log(quelm_log::Level::error, log_target, "Application startup failed: {}", *failure);
        log_raised(lifespan.helper_.get());
        PyRef reason =
            PyRef::check(PyUnicode_FromStringAndSize(failure->data(), static_cast<Py_ssize_t>(failure->size())));
        PyRef error = PyRef::check(PyObject_CallMethod(module.get(), "LifespanStartupFailed", "O", reason.get()));
        // Raises the helper's exception instance with its own type as the class, so the caller
        // catches LifespanStartupFailed itself.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
        throw PythonError{};
    } else if (lifespan.supported_) {
        quelm_log::log(quelm_log::Level::info, log_target, "Application startup complete");
    } else {
        quelm_log::log(quelm_log::Level::info, log_target, "Application does not use the lifespan protocol");
        // An application that rejects the lifespan protocol may have raised to do so; that
        // traceback shows only at debug level.
        log_raised(lifespan.helper_.get());
    }
    return lifespan;
}

DeferredRef Lifespan::request_state() const {
    PyRef state = PyRef::check(PyObject_GetAttrString(helper_.get(), "state"));
    // A non-dict or empty dict gives an empty reference, the "nothing left" answer.
    if (!PyDict_Check(state.get()) || PyDict_GET_SIZE(state.get()) == 0) return {};
    return DeferredRef::steal(state.release());
}

void Lifespan::shutdown(std::chrono::milliseconds timeout) noexcept {
    if (!supported_) return;
    // The bound never drops below the minimum: a 200 ms drain still gives the helper 1.0 seconds,
    // while a 5000 ms drain gives 5.0.
    const auto bound = std::max<std::chrono::milliseconds>(timeout, min_lifespan_shutdown);
    const double seconds = std::chrono::duration<double>(bound).count();
    PyRef result = PyRef::steal(PyObject_CallMethod(helper_.get(), "shutdown", "d", seconds));
    if (!result) {
        // Interrupted (a second Ctrl+C) or broken: the run ends all the same.
        quelm_log::log(quelm_log::Level::error, log_target, "Application shutdown failed: {}", take_pending_exception_text());
        return;
    }
    std::optional<std::string> failure;
    // Converting the result can itself raise; the pending exception's text then becomes the
    // failure, which keeps the function noexcept.
    try {
        failure = failure_text(result.get());
    } catch (const PythonError&) {
        failure = take_pending_exception_text();
    }
    if (failure) {
        quelm_log::log(quelm_log::Level::error, log_target, "Application shutdown failed: {}", *failure);
        log_raised(helper_.get());
    } else {
        quelm_log::log(quelm_log::Level::info, log_target, "Application shutdown complete");
    }
}

}  // namespace quelm_binding
