// NativeExecutor: Python class owning a multi-threaded runtime.
#pragma once

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

PyTypeObject* create_native_executor_type(PyObject* module);

}  // namespace quelm_binding
