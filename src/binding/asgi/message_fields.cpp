#include "binding/asgi/message_fields.hpp"

#include <cstdint>

#include "binding/module_state.hpp"
#include "binding/toolkit/args.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

namespace {

// One header: any sequence of exactly two bytes objects (a tuple, a list,
// or another sequence type).
std::pair<std::string, std::string> read_header(PyObject* item) {
    PyRef pair;
    if (PyTuple_CheckExact(item) || PyList_CheckExact(item)) {
        pair = PyRef::borrow(item);
    } else {
        // Text and bytes are sequences too, but never a pair.
        if (!PySequence_Check(item) || PyUnicode_Check(item) || PyBytes_Check(item)) {
            throw raise(PyExc_TypeError,
                        "header must be a [name, value] sequence, not '" + std::string(type_name(item)) + "'");
        }
        pair = PyRef::check(PySequence_Tuple(item));
    }
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(pair.get());
    if (size != 2) {
        throw raise(PyExc_TypeError,
                    "header must be a [name, value] sequence of 2 items, not " + std::to_string(size));
    }
    // Converting reads bytes only and runs no Python code, so a list cannot
    // change between the two reads.
    return {bytes_field(PySequence_Fast_GET_ITEM(pair.get(), 0), "header name"),
            bytes_field(PySequence_Fast_GET_ITEM(pair.get(), 1), "header value")};
}

}  // namespace

PyObject* message_item(PyObject* message, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(message, key);
    if (!value && PyErr_Occurred()) throw PythonError{};
    return value;
}

std::string bytes_field(PyObject* obj, const char* what) {
    if (!PyBytes_Check(obj)) {
        throw raise(PyExc_TypeError, std::string(what) + " must be bytes, not '" + std::string(type_name(obj)) + "'");
    }
    return std::string(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
}

quelm_channel::ResponseStart read_response_start(PyObject* message) {
    const AsgiState& st = module_state().asgi;
    PyObject* status = message_item(message, st.str_status);
    if (!status) throw raise(PyExc_ValueError, "Missing 'status' in response.start");
    quelm_channel::ResponseStart start;
    start.status = to_uint<std::uint16_t>(status, "status");
    if (PyObject* headers = message_item(message, st.str_headers)) append_headers(headers, start.headers);
    return start;
}

void append_headers(PyObject* headers, std::vector<std::pair<std::string, std::string>>& out) {
    // Any iterable of pairs, copied first: reading a pair that is not a
    // tuple or a list may run arbitrary code.
    PyRef items = PyRef::check(PySequence_List(headers));
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    out.reserve(out.size() + static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(read_header(PyList_GET_ITEM(items.get(), i)));
}

}  // namespace quelm_binding
