// TaskScheduler: Python class over quelm_scheduler's worker pool.
#pragma once

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

PyTypeObject* create_task_scheduler_type(PyObject* module);

}  // namespace quelm_binding
