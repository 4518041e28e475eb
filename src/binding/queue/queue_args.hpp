// Conversions of NativeQueue's own argument kinds. Each failure names the
// argument: TypeError, or OverflowError for an integer out of range.
#pragma once

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

// bytes, bytearray or any other sequence of integers 0..255. A str is
// refused although it is a sequence: it has no single byte encoding.
// ValueError past the longest field a job can hold.
std::string to_payload(PyObject* obj, const char* name);

// A job text (id, names, error, trace id); ValueError past the longest
// field a job can hold.
std::string to_job_text(PyObject* obj, const char* name);

// A sequence of str, viewed as UTF-8. A single str is refused (it would
// otherwise be read as a list of one-letter names).
class QueueNames {
public:
    QueueNames(PyObject* obj, const char* name);
    std::span<const std::string_view> views() const noexcept { return views_; }

private:
    PyRef items_;  // keeps the viewed str objects alive
    boost::container::small_vector<std::string_view, 8> views_;
};

}  // namespace quelm_binding
