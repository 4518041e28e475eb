/*
 * Fills the scheduler's module state with interned strings: the statistics keys, the private
 * attributes and state words of a concurrent.futures Future, and the methods that settle one.
 */
#include "binding/scheduler/state.hpp"

#include "binding/toolkit/state.hpp"

namespace quelm_binding {

void SchedulerState::init() {
    str_tasks_submitted = intern("tasks_submitted");
    str_tasks_completed = intern("tasks_completed");
    str_tasks_failed = intern("tasks_failed");
    str_active_workers = intern("active_workers");
    str_queue_depth = intern("queue_depth");
    str_queue_depth_high = intern("queue_depth_high");
    str_queue_depth_normal = intern("queue_depth_normal");
    str_queue_depth_low = intern("queue_depth_low");
    // These must match the Future's own private attribute names and state values, because the
    // settling code reads and writes them directly.
    str_future_cond = intern("_cond");
    str_future_state = intern("_state");
    str_future_result = intern("_result");
    str_pending = intern("PENDING");
    str_running = intern("RUNNING");
    str_finished = intern("FINISHED");
    str_set_running_or_notify_cancel = intern("set_running_or_notify_cancel");
    str_set_result = intern("set_result");
    str_set_exception = intern("set_exception");
    str_cancel = intern("cancel");
}

}  // namespace quelm_binding
