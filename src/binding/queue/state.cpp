/*
 * Fills the binding's interned key and word tables. These are the dict keys of job and stats
 * dicts, a template dict of job keys, and the texts of statuses, priorities, outcomes and
 * backpressure states. The key strings must be interned before the template loop reads them.
 */
#include "binding/queue/state.hpp"

#include <string>

#include "binding/queue/queue_args.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "binding/toolkit/state.hpp"
#include "queue/job.hpp"
#include "queue/queue_config.hpp"
#include "queue/queue_engine.hpp"

namespace quelm_binding {

void QueueState::init() {
    str_id = intern("id");
    str_queue = intern("queue");
    str_job_class = intern("job_class");
    str_payload = intern("payload");
    str_priority = intern("priority");
    str_status = intern("status");
    str_attempts = intern("attempts");
    str_max_attempts = intern("max_attempts");
    str_retry_delay = intern("retry_delay");
    str_scheduled_at = intern("scheduled_at");
    str_run_at = intern("run_at");
    str_started_at = intern("started_at");
    str_completed_at = intern("completed_at");
    str_failed_at = intern("failed_at");
    str_error = intern("error");
    str_trace_id = intern("trace_id");
    str_priority_name = intern("priority_name");

    // The template has room for 16 entries; only ten keys are set here, each to None.
    job_template = _PyDict_NewPresized(16);
    // The failed allocation has already set the Python error that PythonError carries.
    if (!job_template) throw PythonError{};
    for (PyObject* key : {str_id, str_queue, str_job_class, str_payload, str_priority, str_status, str_attempts,
                          str_max_attempts, str_retry_delay, str_scheduled_at}) {
        check_status(PyDict_SetItem(job_template, key, Py_None));
    }

    str_queues = intern("queues");
    str_processing = intern("processing");
    str_dead_letter = intern("dead_letter");
    str_completed = intern("completed");
    str_scheduled = intern("scheduled");
    str_watermarks = intern("watermarks");

    using namespace quelm_queue;
    // Each table is indexed by enum value: entry i holds the text of value i.
    for (std::size_t i = 0; i < status_texts.size(); ++i) {
        status_texts[i] = intern(std::string(status_text(static_cast<JobStatus>(i))).c_str());
    }
    // Indices 0..3 give "low" to "critical"; any higher index gives its decimal text, so 7 gives
    // "7".
    for (std::size_t i = 0; i < priority_names.size(); ++i) {
        priority_names[i] = intern(std::string(priority_name(static_cast<std::uint8_t>(i))).c_str());
    }
    for (std::size_t i = 0; i < outcome_texts.size(); ++i) {
        outcome_texts[i] = intern(std::string(outcome_text(static_cast<EnqueueOutcome>(i))).c_str());
    }
    for (std::size_t i = 0; i < state_texts.size(); ++i) {
        state_texts[i] = intern(std::string(quelm_queue::state_text(static_cast<BackpressureState>(i))).c_str());
    }
}

}  // namespace quelm_binding
