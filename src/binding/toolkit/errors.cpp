/*
 * Sets Python exceptions from C++ and turns exceptions in flight into pending Python ones. raise
 * returns an empty PythonError for the caller to throw, so the Python error travels separately
 * from the C++ exception that carries it out.
 */
#include "binding/toolkit/errors.hpp"

#include "binding/module_state.hpp"

namespace quelm_binding {

PythonError raise(PyObject* type, std::string_view message) noexcept {
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    // If the message str cannot be built, its own error, such as MemoryError, stays pending
    // instead.
    if (text) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    return PythonError{};
}

void raise_invariant_error(std::string_view message) noexcept {
    // Falls back to SystemError while the module state has no invariant type.
    PyObject* type = module_state().toolkit.invariant_error;
    (void)raise(type ? type : PyExc_SystemError, message);
}

std::string take_pending_exception_text() {
    PyRef exc = PyRef::steal(PyErr_GetRaisedException());
    if (!exc) return "unknown error";
    std::string text = _PyType_Name(Py_TYPE(exc.get()));
    PyRef message = PyRef::steal(PyObject_Str(exc.get()));
    if (message) {
        if (const char* utf8 = PyUnicode_AsUTF8(message.get())) {
            text += ": ";
            text += utf8;
        }
    }
    // Clears anything the str() call raised, so no error is left pending.
    PyErr_Clear();
    return text;
}

void translate_current_exception() noexcept {
    try {
        // Rethrows the active exception to classify it, so this may only run inside a catch block.
        throw;
    } catch (const PythonError&) {
        // A CPython call failed and its exception is already pending.
        if (!PyErr_Occurred()) raise_invariant_error("native error reported without a Python exception");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_invariant_error(e.what());
    } catch (...) {
        raise_invariant_error("unknown native exception");
    }
}

}  // namespace quelm_binding
