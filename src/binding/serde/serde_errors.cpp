#include "binding/serde/serde_errors.hpp"

#include <string>

#include "binding/module_state.hpp"
#include "binding/toolkit/errors.hpp"

namespace quelm_binding {

namespace {

// Python classes: the JSON one needs JSONDecodeError's attributes computed
// over bytes (its own __init__ counts lines in a str), with columns in
// characters as JSONDecodeError counts them.
constexpr const char* classes_source = R"py(
import json

class UnsupportedTypeError(TypeError, RuntimeError):
    """A value the chosen format cannot carry was given to serialize()."""

class DeserializationError(ValueError, RuntimeError):
    """Input refused by a decoder.

    msg: what is wrong; doc: the refused bytes; pos: the byte offset of the fault.
    """

    def __init__(self, msg, doc, pos):
        ValueError.__init__(self, f"{msg} (at byte {pos})")
        self.msg = msg
        self.doc = doc
        self.pos = pos

    def __reduce__(self):
        return self.__class__, (self.msg, self.doc, self.pos)

class JSONDeserializationError(DeserializationError, json.JSONDecodeError):
    """JSON refused by a decoder: a json.JSONDecodeError whose doc is the
    input bytes and whose pos is a byte offset."""

    def __init__(self, msg, doc, pos):
        lineno = doc.count(b"\n", 0, pos) + 1
        line_start = doc.rfind(b"\n", 0, pos) + 1
        colno = len(doc[line_start:pos].decode("utf-8", "replace")) + 1
        ValueError.__init__(self, f"{msg} at line {lineno} column {colno} (byte {pos})")
        self.msg = msg
        self.doc = doc
        self.pos = pos
        self.lineno = lineno
        self.colno = colno

for _cls in (UnsupportedTypeError, DeserializationError, JSONDeserializationError):
    _cls.__module__ = "quelm._quelm_engine"
)py";

PyObject* class_named(PyObject* globals, const char* name) {
    PyObject* cls = PyDict_GetItemString(globals, name);  // borrowed
    if (!cls) throw raise(PyExc_SystemError, std::string("serde exception class missing: ") + name);
    return Py_NewRef(cls);
}

}  // namespace

void create_serde_exceptions(PyObject* module) {
    SerdeState& st = module_state().serde;
    PyRef globals = PyRef::check(PyDict_New());
    check_status(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    PyRef done = PyRef::check(PyRun_String(classes_source, Py_file_input, globals.get(), globals.get()));
    st.unsupported_type_error = class_named(globals.get(), "UnsupportedTypeError");
    st.decode_error = class_named(globals.get(), "DeserializationError");
    st.json_decode_error = class_named(globals.get(), "JSONDeserializationError");
    check_status(PyModule_AddObjectRef(module, "UnsupportedTypeError", st.unsupported_type_error));
    check_status(PyModule_AddObjectRef(module, "DeserializationError", st.decode_error));
    check_status(PyModule_AddObjectRef(module, "JSONDeserializationError", st.json_decode_error));
}

PythonError raise_decode_error(std::string_view prefix, const quelm_serde::DecodeFault& fault, PyObject* data,
                               bool json) noexcept {
    const SerdeState& st = module_state().serde;
    std::string msg(prefix);
    msg.append(": ").append(fault.what);
    PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size())));
    PyRef pos = PyRef::steal(PyLong_FromSize_t(fault.at));
    if (!text || !pos) return PythonError{};
    PyRef exc = PyRef::steal(PyObject_CallFunctionObjArgs(json ? st.json_decode_error : st.decode_error, text.get(),
                                                          data, pos.get(), nullptr));
    if (!exc) return PythonError{};
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return PythonError{};
}

PythonError raise_unsupported_type(std::string_view message) noexcept {
    return raise(module_state().serde.unsupported_type_error, message);
}

}  // namespace quelm_binding
