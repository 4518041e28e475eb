/*
 * Turns packed queue jobs and queue statistics into Python dictionaries and lists. job_to_dict
 * takes a copy of the job's kind template from the module-wide JobShapes cache, then overwrites
 * only the per-job values. jobs_to_list and stats_to_dict build on it and on states_to_dict. State
 * and outcome texts are shared objects held in the module's queue state and are lent, not handed
 * over. Every call uses the Python C API, and failures surface as exceptions through PyRef::check
 * and check_status.
 */
#include "binding/queue/job_dict.hpp"

#include "binding/module_state.hpp"
#include "binding/queue/queue_args.hpp"
#include "binding/toolkit/errors.hpp"

namespace quelm_binding {

namespace {

using quelm_queue::PackedJob;
using Time = PackedJob::Time;

PyRef text(std::string_view value) {
    return PyRef::check(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

// Steals `value` (checked here, so a failed constructor call can be passed).
void put(PyObject* dict, PyObject* key, PyObject* value) {
    // Taking ownership before the check means the new reference is dropped even when
    // PyDict_SetItem fails.
    PyRef owned = PyRef::check(value);
    check_status(PyDict_SetItem(dict, key, owned.get()));
}

// Does not steal: PyDict_SetItem adds its own reference, and the caller's PyRef keeps its own.
void put(PyObject* dict, PyObject* key, const PyRef& value) { check_status(PyDict_SetItem(dict, key, value.get())); }

}  // namespace

PyObject* state_text_object(quelm_queue::BackpressureState state) noexcept {
    // Indexes by the enum's numeric value, so state_texts needs one entry per BackpressureState in
    // enum order.
    return module_state().queue.state_texts[static_cast<std::size_t>(state)];
}

PyObject* outcome_text_object(quelm_queue::EnqueueOutcome outcome) noexcept {
    return module_state().queue.outcome_texts[static_cast<std::size_t>(outcome)];
}

PyRef job_to_dict(const PackedJob& job) {
    QueueState& st = module_state().queue;
    // Setting a key the template already holds replaces its value in place, so the template's key
    // order survives.
    PyRef dict = st.shapes.dict_for(st, job);
    PyObject* d = dict.get();
    put(d, st.str_id, text(job.id()));
    const std::string_view payload = job.payload();
    put(d, st.str_payload, PyBytes_FromStringAndSize(payload.data(), static_cast<Py_ssize_t>(payload.size())));
    put(d, st.str_scheduled_at, PyFloat_FromDouble(job.scheduled_at()));
    const std::pair<Time, PyObject*> times[] = {{Time::run_at, st.str_run_at},
                                                {Time::started_at, st.str_started_at},
                                                {Time::completed_at, st.str_completed_at},
                                                {Time::failed_at, st.str_failed_at}};
    // A time the job lacks is left out, not written as None.
    for (const auto& [which, key] : times) {
        if (const auto value = job.time(which)) put(d, key, PyFloat_FromDouble(*value));
    }
    if (const auto error = job.error()) put(d, st.str_error, text(*error));
    if (const auto trace_id = job.trace_id()) put(d, st.str_trace_id, text(*trace_id));
    return dict;
}

PyRef jobs_to_list(std::span<const PackedJob> jobs) {
    PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(jobs.size())));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // PyList_SET_ITEM steals the reference, hence release(). If a later job throws, the
        // remaining slots are still NULL, which list deallocation tolerates when the PyRef drops
        // the list.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), job_to_dict(jobs[i]).release());
    }
    return list;
}

PyRef states_to_dict(std::span<const std::pair<std::string, quelm_queue::BackpressureState>> states) {
    PyRef dict = PyRef::check(PyDict_New());
    for (const auto& [name, state] : states) {
        // The key is a temporary dropped at the end of the statement. The state text is lent and
        // gains a reference from the dict. A repeated name keeps the last state.
        check_status(PyDict_SetItem(dict.get(), text(name).get(), state_text_object(state)));
    }
    return dict;
}

PyRef stats_to_dict(const quelm_queue::QueueStats& stats) {
    const QueueState& st = module_state().queue;
    PyRef queues = PyRef::check(PyDict_New());
    // Each queue name maps to its length, so two stats entries with the same name leave only the
    // later count.
    for (const auto& [name, length] : stats.queues) {
        PyRef count = PyRef::check(PyLong_FromSize_t(length));
        check_status(PyDict_SetItem(queues.get(), text(name).get(), count.get()));
    }
    PyRef dict = PyRef::check(PyDict_New());
    PyObject* d = dict.get();
    put(d, st.str_queues, queues);
    put(d, st.str_processing, PyLong_FromSize_t(stats.processing));
    put(d, st.str_dead_letter, PyLong_FromSize_t(stats.dead_letter));
    put(d, st.str_completed, PyLong_FromSize_t(stats.completed));
    put(d, st.str_scheduled, PyLong_FromSize_t(stats.scheduled));
    put(d, st.str_watermarks, states_to_dict(stats.watermarks));
    return dict;
}

}  // namespace quelm_binding
