/*
 * Creates the toolkit's exception type for broken invariants as a subclass of BaseException, and
 * interns strings; each failed CPython call becomes a PythonError.
 */
#include "binding/toolkit/state.hpp"

#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw PythonError{};
    return s;
}

void ToolkitState::init() {
    PyRef base_exception = PyRef::borrow(PyExc_BaseException);
    // release() moves the new type's reference into the raw field, which owns it from then on.
    invariant_error = PyRef::check(PyErr_NewExceptionWithDoc(
                                       "quelm._quelm_engine.InternalInvariantError",
                                       "Raised when the native engine meets a broken internal invariant.",
                                       base_exception.get(), nullptr))
                          .release();
}

}  // namespace quelm_binding
