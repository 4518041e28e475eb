// Module state of the toolkit: the interpreter and module the extension
// belongs to, and the exception type for broken invariants.
#pragma once

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

struct ToolkitState {
    PyInterpreterState* interpreter = nullptr;
    PyObject* module = nullptr;
    PyObject* invariant_error = nullptr;

    // Throws PythonError.
    void init();
};

// Interns `text` for the life of the process. Throws PythonError.
PyObject* intern(const char* text);

}  // namespace quelm_binding
