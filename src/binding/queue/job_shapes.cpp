/*
 * Keeps a 16-slot direct-mapped cache of job dictionary templates. dict_for hashes a job's
 * repeated fields to pick a slot. fits checks every such field. On a miss, make_template builds a
 * fresh template and remember overwrites the slot, so a colliding kind evicts the previous one.
 * Callers always get a copy, never the stored template.
 */
#include "binding/queue/job_shapes.hpp"

#include <bit>
#include <string_view>
#include <utility>

#include "binding/queue/queue_args.hpp"
#include "binding/queue/state.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

namespace {

using quelm_queue::PackedJob;

void put(PyObject* dict, PyObject* key, PyObject* value) {
    PyRef owned = PyRef::check(value);
    check_status(PyDict_SetItem(dict, key, owned.get()));
}

}  // namespace

// A slot with no dict never matches. retry_delay is compared bit for bit, so 0.0 and -0.0 use
// different templates while a NaN matches itself.
bool JobShapes::Shape::fits(const PackedJob& job, std::uint8_t keys) const noexcept {
    return dict && optional_keys == keys && priority == job.priority() && status == job.status() &&
           attempts == job.attempts() && max_attempts == job.max_attempts() &&
           std::bit_cast<std::uint64_t>(retry_delay) == std::bit_cast<std::uint64_t>(job.retry_delay()) &&
           queue == job.queue() && job_class == job.job_class();
}

PyRef JobShapes::make_template(QueueState& st, const PackedJob& job, std::uint8_t keys) {
    PyRef dict = PyRef::check(PyDict_Copy(st.job_template));
    PyObject* d = dict.get();
    // names.get returns an owned reference that put takes over through release().
    put(d, st.str_queue, st.names.get(job.queue()).release());
    put(d, st.str_job_class, st.names.get(job.job_class()).release());
    put(d, st.str_priority, PyLong_FromUnsignedLong(job.priority()));
    check_status(PyDict_SetItem(d, st.str_status, st.status_texts[static_cast<std::size_t>(job.status())]));
    put(d, st.str_attempts, PyLong_FromUnsignedLong(job.attempts()));
    put(d, st.str_max_attempts, PyLong_FromUnsignedLong(job.max_attempts()));
    put(d, st.str_retry_delay, PyFloat_FromDouble(job.retry_delay()));
    // The optional keys hold places for the job's own values.
    PyObject* const optional[] = {st.str_run_at,    st.str_started_at, st.str_completed_at,
                                  st.str_failed_at, st.str_error,      st.str_trace_id};
    for (std::size_t i = 0; i < std::size(optional); ++i) {
        // Bit i marks optional[i]: keys 0b100001 gives None placeholders for run_at and trace_id
        // only, in that order.
        if (keys & (1u << i)) check_status(PyDict_SetItem(d, optional[i], Py_None));
    }
    // Small priorities reuse cached name objects; larger ones get a new string from priority_name
    // each time.
    if (job.priority() < st.priority_names.size()) {
        check_status(PyDict_SetItem(d, st.str_priority_name, st.priority_names[job.priority()]));
    } else {
        const std::string_view name = priority_name(job.priority());
        put(d, st.str_priority_name, PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    }
    return dict;
}

PyRef JobShapes::dict_for(QueueState& st, const PackedJob& job) {
    const std::string_view queue = job.queue();
    const std::string_view job_class = job.job_class();
    const std::uint8_t keys = job.optional_fields();
    // Names over 64 bytes get a template built on every call, and it is never stored in a slot.
    if (queue.size() > max_name_bytes || job_class.size() > max_name_bytes) {
        return make_template(st, job, keys);
    }
    // Lengths and last bytes pick the slot (names often share a prefix);
    // fits() compares every field.
    const std::size_t hash = queue.size() * 7 + job_class.size() * 131 +
                             static_cast<unsigned char>(queue.empty() ? 0 : queue.back()) * 29 +
                             static_cast<unsigned char>(job_class.empty() ? 0 : job_class.back()) +
                             std::size_t{job.priority()} * 3 + std::size_t{keys} * 17 + job.attempts();
    // Example: queue "q1", class "c1", priority 0, keys 0, attempts 0 gives 14 + 262 + 49·29 + 49
    // = 1746, and 1746 % 16 = 2, so slot 2.
    Shape& slot = slots_[hash % slot_count];
    if (!slot.fits(job, keys)) remember(slot, make_template(st, job, keys), job, keys);
    // The copy lets the caller fill in and change values without altering the cached template.
    return PyRef::check(PyDict_Copy(slot.dict.get()));
}

void JobShapes::remember(Shape& slot, PyRef made, const PackedJob& job, std::uint8_t keys) {
    const std::string_view queue = job.queue();
    const std::string_view job_class = job.job_class();
    slot.dict = std::move(made);
    // The names are copied into the slot so later fits calls do not depend on the job's storage.
    // Every field fits compares must be stored here.
    slot.queue.assign(queue);
    slot.job_class.assign(job_class);
    slot.retry_delay = job.retry_delay();
    slot.attempts = job.attempts();
    slot.max_attempts = job.max_attempts();
    slot.priority = job.priority();
    slot.status = job.status();
    slot.optional_keys = keys;
}

}  // namespace quelm_binding
