// NativeQueue: Python class over quelm_queue's engine behind its lock.
#pragma once

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

PyTypeObject* create_native_queue_type(PyObject* module);

}  // namespace quelm_binding
