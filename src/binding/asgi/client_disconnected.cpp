/*
 * Sets the exception for a send on a gone connection, importing its class at the first call and
 * keeping it in module state for every later one.
 */
#include "binding/asgi/client_disconnected.hpp"

#include "binding/module_state.hpp"

namespace quelm_binding {

PythonError client_disconnected() {
    AsgiState& st = module_state().asgi;
    if (!st.client_disconnected) {
        PyRef errors = PyRef::check(PyImport_ImportModule("quelm._errors"));
        st.client_disconnected = PyRef::check(PyObject_GetAttrString(errors.get(), "ClientDisconnected")).release();
    }
    PyErr_SetString(st.client_disconnected, "the client is gone");
    return PythonError{};
}

}  // namespace quelm_binding
