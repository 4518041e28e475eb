/*
 * Turns the pending Python exception into one line of text and clears it; a part that cannot be
 * read as UTF-8 is replaced by fixed text.
 */
#include "binding/serde/exception_text.hpp"

#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

namespace {

std::string utf8_or(PyObject* text, const char* fallback) {
    if (text) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(utf8, static_cast<std::size_t>(size));
    }
    // Also reached with a null `text`, so the error from the call that failed to make it is
    // cleared here as well.
    PyErr_Clear();
    return fallback;
}

}  // namespace

std::string take_exception_text() {
    PyRef exc = PyRef::steal(PyErr_GetRaisedException());
    // No exception was pending.
    if (!exc) return "unknown error";
    PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(exc.get())));
    std::string text = utf8_or(qualname.get(), "Exception");
    PyRef message = PyRef::steal(PyObject_Str(exc.get()));
    text += ": ";
    text += utf8_or(message.get(), "<exception str() failed>");
    return text;
}

}  // namespace quelm_binding
