/*
 * Raises the serializer's exceptions, finding their classes in quelm._serde_errors the first time
 * either function needs them and keeping them in the module state. Both functions return a
 * PythonError with a Python exception pending: either the intended one, or whatever a failed
 * import, attribute lookup or construction left behind.
 */
#include "binding/serde/serde_errors.hpp"

#include <string>

#include "binding/module_state.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

namespace {

// quelm._serde_errors, imported at the first failure that needs it: most
// programs never meet one, and the package imports this module first.
bool load_classes(SerdeState& st) noexcept {
    // json_decode_error is stored last, so it being set means all three classes are loaded; a
    // failed attempt stores none of them and the next call imports again.
    if (st.json_decode_error) return true;
    PyRef module = PyRef::steal(PyImport_ImportModule("quelm._serde_errors"));
    if (!module) return false;
    PyRef unsupported = PyRef::steal(PyObject_GetAttrString(module.get(), "UnsupportedTypeError"));
    PyRef decode = PyRef::steal(PyObject_GetAttrString(module.get(), "DeserializationError"));
    PyRef json_decode = PyRef::steal(PyObject_GetAttrString(module.get(), "JSONDeserializationError"));
    // If any class is missing nothing is stored, and the PyRefs drop the ones that were found.
    if (!unsupported || !decode || !json_decode) return false;
    // Kept for the life of the process, as the module state is.
    st.unsupported_type_error = unsupported.release();
    st.decode_error = decode.release();
    st.json_decode_error = json_decode.release();
    return true;
}

}  // namespace

PythonError raise_decode_error(std::string_view prefix, const quelm_serde::DecodeFault& fault, PyObject* data,
                               bool json) noexcept {
    SerdeState& st = module_state().serde;
    if (!load_classes(st)) return PythonError{};
    std::string msg(prefix);
    msg.append(": ").append(fault.what);
    PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size())));
    PyRef pos = PyRef::steal(PyLong_FromSize_t(fault.at));
    if (!text || !pos) return PythonError{};
    // The class is called with (msg, doc, pos); for example, prefix "P" and a fault "bad byte" at
    // 12 give msg "P: bad byte" and pos 12.
    PyRef exc = PyRef::steal(PyObject_CallFunctionObjArgs(json ? st.json_decode_error : st.decode_error, text.get(),
                                                          data, pos.get(), nullptr));
    if (!exc) return PythonError{};
    // The constructed instance itself becomes the pending exception, keeping its msg, doc and pos
    // attributes.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return PythonError{};
}

PythonError raise_unsupported_type(std::string_view message) noexcept {
    SerdeState& st = module_state().serde;
    if (!load_classes(st)) return PythonError{};
    return raise(st.unsupported_type_error, message);
}

}  // namespace quelm_binding
