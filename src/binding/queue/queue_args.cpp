#include "binding/queue/queue_args.hpp"


#include "binding/toolkit/args.hpp"
#include "binding/toolkit/errors.hpp"
#include "queue/job.hpp"
#include "queue/packed_job.hpp"

namespace quelm_binding {

namespace {

// Checked before anything is copied.
void check_length(std::size_t length, const char* name) {
    if (length > quelm_queue::max_job_field_bytes) {
        throw raise(PyExc_ValueError, "argument '" + std::string(name) + "': longer than " +
                                          std::to_string(quelm_queue::max_job_field_bytes) + " bytes");
    }
}

std::string_view within_limit(std::string_view field, const char* name) {
    check_length(field.size(), name);
    return field;
}

std::string_view view_bytes(char* data, Py_ssize_t size) { return {data, static_cast<std::size_t>(size)}; }

}  // namespace

std::string to_job_text(PyObject* obj, const char* name) { return std::string(within_limit(to_str(obj, name), name)); }

std::string to_payload(PyObject* obj, const char* name) {
    if (PyBytes_Check(obj)) {
        return std::string(within_limit(view_bytes(PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj)), name));
    }
    if (PyByteArray_Check(obj)) {
        return std::string(within_limit(view_bytes(PyByteArray_AS_STRING(obj), PyByteArray_GET_SIZE(obj)), name));
    }
    if (PyUnicode_Check(obj)) raise_argument_type_error(name, "a str is not bytes; encode it first");
    if (!PySequence_Check(obj)) {
        raise_argument_type_error(name, "'" + std::string(type_name(obj)) + "' object is not a sequence of bytes");
    }
    // A tuple of the items, not the list itself: an item's __index__ runs
    // Python code, which may change the list under the loop; the tuple
    // holds every item for as long as it is read.
    PyRef items = PyRef::check(PySequence_Tuple(obj));
    const Py_ssize_t size = PyTuple_GET_SIZE(items.get());
    check_length(static_cast<std::size_t>(size), name);
    std::string payload(static_cast<std::size_t>(size), '\0');
    for (Py_ssize_t i = 0; i < size; ++i) {
        payload[static_cast<std::size_t>(i)] =
            static_cast<char>(to_unsigned(PyTuple_GET_ITEM(items.get(), i), name, 255, "a byte (0 to 255)"));
    }
    return payload;
}

QueueNames::QueueNames(PyObject* obj, const char* name) {
    if (PyUnicode_Check(obj)) raise_argument_type_error(name, "a single str is not a list of queue names; wrap it in a list");
    if (!PySequence_Check(obj)) {
        raise_argument_type_error(name, "'" + std::string(type_name(obj)) + "' object is not a sequence of str");
    }
    // The views point into the names' own text: a tuple keeps every name
    // alive while they are used, whatever happens to the caller's list
    // (another thread may change it while the GIL is released).
    items_ = PyRef::check(PySequence_Tuple(obj));
    const Py_ssize_t size = PyTuple_GET_SIZE(items_.get());
    views_.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) views_.push_back(to_str(PyTuple_GET_ITEM(items_.get(), i), name));
}

}  // namespace quelm_binding
