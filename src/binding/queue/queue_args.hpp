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

// The same as a view of a bytes object's own buffer, or of `storage` (filled
// here) for anything else; valid while both live.
std::string_view to_payload_view(PyObject* obj, const char* name, std::string& storage);

// A job text (id, names, error, trace id); ValueError past the longest
// field a job can hold.
std::string to_job_text(PyObject* obj, const char* name);
// The same as a view, valid while the str lives.
std::string_view to_job_view(PyObject* obj, const char* name);

// "low", "normal", "high", "critical" in any case -> 0..3. Anything else
// raises ValueError "Invalid priority '<text as given>'. Use: low, normal,
// high, critical".
std::uint8_t to_priority(std::string_view text);

// The word a priority 0..3 went in as; any other byte as its decimal text.
std::string_view priority_name(std::uint8_t priority);

// float or int seconds since the epoch, or a datetime (a naive one is local
// time, as datetime.timestamp() reads it).
double to_run_at(PyObject* obj, const char* name);

// How long a dequeue may wait, in seconds: non-negative, inf for no bound.
// ValueError for NaN or a negative value.
double to_wait_seconds(PyObject* obj, const char* name);

// The constructor's and configure_queue's ratios; ValueError for a NaN or
// a low watermark above the high one.
void check_watermark_ratios(double hwm_ratio, double lwm_ratio);

// A sequence of str, viewed as UTF-8. A single str is refused (it would
// otherwise be read as a list of one-letter names).
class QueueNames {
public:
    QueueNames(PyObject* obj, const char* name);
    std::span<const std::string_view> views() const noexcept { return views_; }

    // Copies of the names, for a call that runs without the GIL (the
    // sequence may change meanwhile).
    std::vector<std::string> copies() const { return {views_.begin(), views_.end()}; }

private:
    PyRef items_;  // keeps the viewed str objects alive
    boost::container::small_vector<std::string_view, 8> views_;
};

}  // namespace quelm_binding
