// Module state of the job queue class: its type and the interned keys and
// texts of the dictionaries it hands out.
#pragma once

#include <array>

#include "binding/queue/job_shapes.hpp"
#include "binding/queue/name_cache.hpp"
#include "binding/toolkit/py.hpp"

namespace quelm_binding {

struct QueueState {
    PyTypeObject* type = nullptr;

    // Job dictionary keys, in their order.
    PyObject* str_id = nullptr;
    PyObject* str_queue = nullptr;
    PyObject* str_job_class = nullptr;
    PyObject* str_payload = nullptr;
    PyObject* str_priority = nullptr;
    PyObject* str_status = nullptr;
    PyObject* str_attempts = nullptr;
    PyObject* str_max_attempts = nullptr;
    PyObject* str_retry_delay = nullptr;
    PyObject* str_scheduled_at = nullptr;
    PyObject* str_run_at = nullptr;
    PyObject* str_started_at = nullptr;
    PyObject* str_completed_at = nullptr;
    PyObject* str_failed_at = nullptr;
    PyObject* str_error = nullptr;
    PyObject* str_trace_id = nullptr;
    // Last: the priority's word, next to the number the order of keys
    // above has always carried.
    PyObject* str_priority_name = nullptr;

    // A job dictionary with the ten keys every job has (values None):
    // copying it and filling in the values is cheaper than inserting each
    // key into a new dict. Sized for the optional keys as well.
    PyObject* job_template = nullptr;

    // Statistics keys.
    PyObject* str_queues = nullptr;
    PyObject* str_processing = nullptr;
    PyObject* str_dead_letter = nullptr;
    PyObject* str_completed = nullptr;
    PyObject* str_scheduled = nullptr;
    PyObject* str_watermarks = nullptr;

    // Texts by enum value: job status, enqueue outcome, backpressure state.
    std::array<PyObject*, 6> status_texts{};
    std::array<PyObject*, 3> outcome_texts{};
    std::array<PyObject*, 3> state_texts{};
    // "low", "normal", "high", "critical".
    std::array<PyObject*, 4> priority_names{};

    // Queue names and job classes of the dictionaries handed out.
    NameCache names;
    // Templates of the job dictionaries handed out, by kind of job.
    JobShapes shapes;

    // Throws PythonError.
    void init();
};

}  // namespace quelm_binding
