#include "binding/toolkit/heap_type.hpp"

namespace quelm_binding {

PyTypeObject* create_heap_type(PyObject* module, PyType_Spec* spec) {
    PyRef type = PyRef::check(PyType_FromModuleAndSpec(module, spec, nullptr));
    // A doc that is only a text signature leaves "" behind; a class without
    // a docstring reads None, like one written in Python.
    auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
    PyObject* doc = PyDict_GetItemString(tp->tp_dict, "__doc__");
    if (doc && PyUnicode_Check(doc) && PyUnicode_GET_LENGTH(doc) == 0) {
        check_status(PyDict_SetItemString(tp->tp_dict, "__doc__", Py_None));
        PyType_Modified(tp);
    }
    return reinterpret_cast<PyTypeObject*>(type.release());
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    return guarded([&]() -> PyObject* {
        throw raise(PyExc_TypeError, std::string("No constructor defined for ") + _PyType_Name(type));
    });
}

}  // namespace quelm_binding
