#include "binding/serde/special_types.hpp"

#include <string_view>

#include "binding/module_state.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

namespace {

// Imported on first use, not at module import: most programs never
// serialize one of these and need not pay for importing decimal or uuid.
struct SpecialTypes {
    PyTypeObject* date = nullptr;  // datetime.datetime derives from it
    PyTypeObject* time = nullptr;
    PyTypeObject* decimal = nullptr;
    PyTypeObject* uuid = nullptr;
    PyTypeObject* enumeration = nullptr;
};

// Owned for the life of the process, as the module state is.
PyTypeObject* type_from(const char* module, const char* name) {
    PyRef mod = PyRef::check(PyImport_ImportModule(module));
    PyRef type = PyRef::check(PyObject_GetAttrString(mod.get(), name));
    if (!PyType_Check(type.get())) {
        PyErr_Format(PyExc_TypeError, "%s.%s is not a class", module, name);
        throw PythonError{};
    }
    return reinterpret_cast<PyTypeObject*>(type.release());
}

const SpecialTypes& special_types() {
    static SpecialTypes types;
    if (!types.enumeration) {
        types.date = type_from("datetime", "date");
        types.time = type_from("datetime", "time");
        types.decimal = type_from("decimal", "Decimal");
        types.uuid = type_from("uuid", "UUID");
        types.enumeration = type_from("enum", "Enum");
    }
    return types;
}

// A look-alike: named like a date or time type and able to say isoformat().
bool looks_like_a_date(PyObject* obj) {
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
    Py_ssize_t size = 0;
    const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    const std::string_view text(utf8, static_cast<std::size_t>(size));
    if (!text.ends_with("date") && !text.ends_with("time")) return false;  // "datetime" ends in "time"
    PyObject* method = nullptr;
    const int found = PyObject_GetOptionalAttr(obj, module_state().serde.str_isoformat, &method);
    const PyRef owned = PyRef::steal(method);
    if (found < 0) PyErr_Clear();
    return found > 0;
}

}  // namespace

SpecialForm special_form(PyObject* obj) {
    const SpecialTypes& t = special_types();
    PyTypeObject* type = Py_TYPE(obj);
    if (PyType_IsSubtype(type, t.date) || PyType_IsSubtype(type, t.time)) return SpecialForm::IsoFormat;
    if (PyType_IsSubtype(type, t.decimal) || PyType_IsSubtype(type, t.uuid)) return SpecialForm::Text;
    if (PyType_IsSubtype(type, t.enumeration)) return SpecialForm::EnumValue;
    if (looks_like_a_date(obj)) return SpecialForm::IsoFormat;
    return SpecialForm::None;
}

}  // namespace quelm_binding
