#include "binding/asgi/websocket_send.hpp"

#include <cstdint>
#include <string>

#include "binding/module_state.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "channel/websocket_messages.hpp"

namespace quelm_binding {

namespace {

using quelm_channel::OutgoingKind;

// A borrowed value, or null when the key is missing or reading it failed.
PyObject* value_of(PyObject* message, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(message, key);
    if (!value) PyErr_Clear();
    return value;
}

std::optional<quelm_base::Bytes> text_chunk(PyObject* text) {
    if (!PyUnicode_Check(text)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    // Lone surrogates have no UTF-8 form.
    if (!utf8) {
        PyErr_Clear();
        return std::nullopt;
    }
    return quelm_channel::encode_outgoing(OutgoingKind::text, std::string_view(utf8, static_cast<std::size_t>(size)));
}

// A list of integers 0..255, as bytes; nullopt for anything else.
std::optional<std::string> list_of_byte_values(PyObject* list) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!PyLong_Check(item)) return std::nullopt;
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(item, &overflow);
        if (overflow != 0 || value < 0 || value > 255) return std::nullopt;
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

std::optional<quelm_base::Bytes> binary_chunk(PyObject* data) {
    if (PyBytes_Check(data)) {
        return quelm_channel::encode_outgoing(
            OutgoingKind::binary, std::string_view(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data))));
    }
    if (PyByteArray_Check(data)) {
        return quelm_channel::encode_outgoing(
            OutgoingKind::binary,
            std::string_view(PyByteArray_AS_STRING(data), static_cast<std::size_t>(PyByteArray_GET_SIZE(data))));
    }
    if (PyList_Check(data)) {
        if (auto bytes = list_of_byte_values(data)) return quelm_channel::encode_outgoing(OutgoingKind::binary, *bytes);
    }
    return std::nullopt;
}

}  // namespace

std::optional<quelm_base::Bytes> websocket_send_chunk(PyObject* message) {
    const AsgiState& st = module_state().asgi;
    PyObject* text = value_of(message, st.str_text);
    if (text && text != Py_None) return text_chunk(text);
    PyObject* data = value_of(message, st.str_bytes);
    if (data && data != Py_None) return binary_chunk(data);
    return std::nullopt;
}

// The close's "reason" as UTF-8; empty when it is missing, not a str, or
// has no UTF-8 form.
std::string_view close_reason(PyObject* message) {
    PyObject* reason = value_of(message, module_state().asgi.str_reason);
    if (!reason || !PyUnicode_Check(reason)) return {};
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(reason, &size);
    if (!utf8) {
        PyErr_Clear();
        return {};
    }
    return std::string_view(utf8, static_cast<std::size_t>(size));
}

std::optional<quelm_base::Bytes> websocket_close_chunk(PyObject* message) {
    PyObject* code = value_of(message, module_state().asgi.str_code);
    if (!code) return std::nullopt;
    std::uint16_t value = 1000;
    if (PyLong_Check(code)) {
        int overflow = 0;
        const long read = PyLong_AsLongAndOverflow(code, &overflow);
        if (overflow == 0 && read >= 0 && read <= 0xffff) value = static_cast<std::uint16_t>(read);
    }
    PyErr_Clear();
    return quelm_channel::encode_close(value, close_reason(message));
}

}  // namespace quelm_binding
