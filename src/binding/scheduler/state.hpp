// Module state of the scheduling classes: their types, the keys of the
// statistics dictionary and the names a pool future is settled through.
#pragma once

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

struct SchedulerState {
    PyTypeObject* scheduler_type = nullptr;
    PyTypeObject* token_type = nullptr;
    PyTypeObject* executor_type = nullptr;

    PyObject* str_tasks_submitted = nullptr;
    PyObject* str_tasks_completed = nullptr;
    PyObject* str_tasks_failed = nullptr;
    PyObject* str_active_workers = nullptr;
    PyObject* str_queue_depth = nullptr;
    PyObject* str_queue_depth_high = nullptr;
    PyObject* str_queue_depth_normal = nullptr;
    PyObject* str_queue_depth_low = nullptr;

    // What a pool future's native side reads and writes: its attributes,
    // the state words of concurrent.futures and the methods of its slow path.
    PyObject* str_future_cond = nullptr;
    PyObject* str_future_state = nullptr;
    PyObject* str_future_result = nullptr;
    PyObject* str_pending = nullptr;
    PyObject* str_running = nullptr;
    PyObject* str_finished = nullptr;
    PyObject* str_set_running_or_notify_cancel = nullptr;
    PyObject* str_set_result = nullptr;
    PyObject* str_set_exception = nullptr;
    PyObject* str_cancel = nullptr;

    // Throws PythonError.
    void init();
};

}  // namespace quelm_binding
