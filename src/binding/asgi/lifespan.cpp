#include "binding/asgi/lifespan.hpp"

#include "binding/toolkit/errors.hpp"
#include "log/log.hpp"

namespace quelm_binding {

namespace {

constexpr std::string_view log_target = "_quelm_engine::lifespan";

std::optional<std::string> failure_text(PyObject* result) {
    if (result == Py_None) return std::nullopt;
    PyRef text = PyRef::check(PyObject_Str(result));
    const char* utf8 = PyUnicode_AsUTF8(text.get());
    if (!utf8) throw PythonError{};
    return std::string(utf8);
}

}  // namespace

Lifespan Lifespan::start(PyObject* app, PyObject* loop) {
    Lifespan lifespan;
    PyRef module = PyRef::check(PyImport_ImportModule("quelm._lifespan"));
    lifespan.helper_ = PyRef::check(PyObject_CallMethod(module.get(), "Lifespan", "OO", app, loop));
    quelm_log::log(quelm_log::Level::info, log_target, "Waiting for application startup");
    PyRef result = PyRef::check(PyObject_CallMethod(lifespan.helper_.get(), "startup", nullptr));
    lifespan.startup_failure_ = failure_text(result.get());
    PyRef supported = PyRef::check(PyObject_GetAttrString(lifespan.helper_.get(), "supported"));
    lifespan.supported_ = supported.get() == Py_True;
    if (lifespan.startup_failure_) {
        quelm_log::log(quelm_log::Level::error, log_target, "Application startup failed: {}", *lifespan.startup_failure_);
    } else if (lifespan.supported_) {
        quelm_log::log(quelm_log::Level::info, log_target, "Application startup complete");
    } else {
        quelm_log::log(quelm_log::Level::info, log_target, "Application does not use the lifespan protocol");
    }
    return lifespan;
}

DeferredRef Lifespan::request_state() const {
    PyRef state = PyRef::check(PyObject_GetAttrString(helper_.get(), "state"));
    if (!PyDict_Check(state.get()) || PyDict_GET_SIZE(state.get()) == 0) return {};
    return DeferredRef::steal(state.release());
}

void Lifespan::shutdown() noexcept {
    if (!supported_) return;
    PyRef result = PyRef::steal(PyObject_CallMethod(helper_.get(), "shutdown", nullptr));
    if (!result) {
        // Interrupted (a second Ctrl+C) or broken: the run ends all the same.
        quelm_log::log(quelm_log::Level::error, log_target, "Application shutdown failed: {}", take_pending_exception_text());
        return;
    }
    std::optional<std::string> failure;
    try {
        failure = failure_text(result.get());
    } catch (const PythonError&) {
        failure = take_pending_exception_text();
    }
    if (failure) {
        quelm_log::log(quelm_log::Level::error, log_target, "Application shutdown failed: {}", *failure);
    } else {
        quelm_log::log(quelm_log::Level::info, log_target, "Application shutdown complete");
    }
}

}  // namespace quelm_binding
