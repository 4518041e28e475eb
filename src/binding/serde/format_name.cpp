#include "binding/serde/format_name.hpp"

#include <cctype>
#include <string>
#include <string_view>

#include "binding/module_state.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

quelm_serde::SerdeFormat parse_format(PyObject* name) {
    // Names written as literals are interned, so the common ones are
    // recognised by identity.
    const SerdeState& st = module_state().serde;
    for (const auto& [known, format] : st.format_names) {
        if (name == known) return format;
    }
    // Surrounding blanks cannot change what the name contains, so only
    // the lower-casing matters. ASCII names (nearly all) are lowered here;
    // any other goes through str.lower() for the full Unicode rules.
    if (PyUnicode_IS_ASCII(name)) {
        const auto* data = static_cast<const char*>(PyUnicode_DATA(name));
        const auto size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(name));
        char small[64];
        std::string large;
        char* lowered = small;
        if (size > sizeof small) {
            large.resize(size);
            lowered = large.data();
        }
        for (std::size_t i = 0; i < size; ++i) {
            lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(data[i])));
        }
        return quelm_serde::format_from_lowered_name(std::string_view(lowered, size));
    }
    PyRef lowered = PyRef::check(PyObject_CallMethodNoArgs(name, module_state().serde.str_lower));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(lowered.get(), &size);
    // Text with a lone surrogate still has a format: whatever it contains.
    if (!utf8) {
        PyErr_Clear();
        PyRef encoded = PyRef::check(PyUnicode_AsEncodedString(lowered.get(), "utf-8", "surrogatepass"));
        return quelm_serde::format_from_lowered_name(
            std::string_view(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()))));
    }
    return quelm_serde::format_from_lowered_name(std::string_view(utf8, static_cast<std::size_t>(size)));
}

}  // namespace quelm_binding
