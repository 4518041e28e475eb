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
}

}  // namespace quelm_binding
