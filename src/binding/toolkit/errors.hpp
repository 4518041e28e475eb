// The binding layer's firewall: every entry point from CPython runs its body
// through guarded(), so no C++ exception unwinds into the interpreter.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

// Raised (as an exception derived from BaseException, so ordinary
// `except Exception` blocks do not swallow it) when a broken internal
// invariant is met during a Python call.
void raise_invariant_error(std::string_view message) noexcept;

// Sets a Python exception of the given type and returns PythonError to throw.
[[nodiscard]] PythonError raise(PyObject* type, std::string_view message) noexcept;

// "TypeName: message" of the pending exception, which is cleared; for
// log lines and failure texts.
std::string take_pending_exception_text();

// Maps whatever is in flight to a pending Python exception.
void translate_current_exception() noexcept;

template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

template <class F>
int guarded_status(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        translate_current_exception();
        return -1;
    }
}

}  // namespace quelm_binding
