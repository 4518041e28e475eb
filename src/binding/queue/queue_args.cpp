#include "binding/queue/queue_args.hpp"

#include <array>
#include <cmath>
#include <utility>

#include <datetime.h>

#include "base/ascii.hpp"
#include "queue/queue_config.hpp"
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

// By value: "low" is 0, "critical" 3.
constexpr std::array<std::string_view, 4> priority_words = {"low", "normal", "high", "critical"};

}  // namespace

std::string to_job_text(PyObject* obj, const char* name) { return std::string(within_limit(to_str(obj, name), name)); }

std::string_view to_job_view(PyObject* obj, const char* name) { return within_limit(to_str(obj, name), name); }

std::string_view to_payload_view(PyObject* obj, const char* name, std::string& storage) {
    // Only bytes is viewed: a bytearray could be resized by Python code that
    // a later argument's conversion runs (__float__, __index__, timestamp()).
    if (PyBytes_Check(obj)) return within_limit(view_bytes(PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj)), name);
    storage = to_payload(obj, name);
    return storage;
}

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

std::uint8_t to_priority(std::string_view given) {
    for (std::uint8_t value = 0; value < priority_words.size(); ++value) {
        if (quelm_base::iequals(given, priority_words[value])) return value;
    }
    throw raise(PyExc_ValueError, "Invalid priority '" + std::string(given) + "'. Use: low, normal, high, critical");
}

std::string_view priority_name(std::uint8_t priority) {
    if (priority < priority_words.size()) return priority_words[priority];
    static const std::array<std::string, 256> numbers = [] {
        std::array<std::string, 256> texts;
        for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = std::to_string(i);
        return texts;
    }();
    return numbers[priority];
}

double to_run_at(PyObject* obj, const char* name) {
    // The capsule pointer is per translation unit; importing it twice is harmless.
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw PythonError{};
    }
    if (PyDateTime_Check(obj)) {
        PyRef stamp = PyRef::check(PyObject_CallMethod(obj, "timestamp", nullptr));
        return to_double(stamp.get(), name);
    }
    if (PyDate_Check(obj)) raise_argument_type_error(name, "a date has no time of day; give a datetime");
    return to_double(obj, name);
}

double to_wait_seconds(PyObject* obj, const char* name) {
    const double seconds = to_double(obj, name);
    if (std::isnan(seconds) || seconds < 0) {
        throw raise(PyExc_ValueError, "argument '" + std::string(name) + "': must be a non-negative number of seconds");
    }
    return seconds;
}

void check_watermark_ratios(double hwm_ratio, double lwm_ratio) {
    if (const auto error = quelm_queue::check_ratios(hwm_ratio, lwm_ratio)) {
        throw raise(PyExc_ValueError, std::string(quelm_queue::ratio_error_text(*error)));
    }
}

QueueNames::QueueNames(PyObject* obj, const char* name) {
    if (PyUnicode_Check(obj)) raise_argument_type_error(name, "a single str is not a list of queue names; wrap it in a list");
    if (!PySequence_Check(obj)) {
        raise_argument_type_error(name, "'" + std::string(type_name(obj)) + "' object is not a sequence of str");
    }
    // The views point into the names' own text: a tuple keeps every name
    // alive while they are used, whatever happens to the caller's list
    // (another thread may change it while the GIL is released). A tuple
    // given is kept as it is.
    items_ = PyTuple_CheckExact(obj) ? PyRef::borrow(obj) : PyRef::check(PySequence_Tuple(obj));
    const Py_ssize_t size = PyTuple_GET_SIZE(items_.get());
    views_.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) views_.push_back(to_str(PyTuple_GET_ITEM(items_.get(), i), name));
}

}  // namespace quelm_binding
