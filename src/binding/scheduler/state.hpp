// Module state of the scheduling classes: their types and the keys of the
// statistics dictionary.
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

    // Throws PythonError.
    void init();
};

}  // namespace quelm_binding
