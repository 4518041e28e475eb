// QuelmBuffer: serialized output handed to Python without a copy. It owns
// one pooled buffer, readable through the buffer protocol; the bytes go
// back to the pool when the object and its last view are gone.
#pragma once

#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "serde/buffer_pool.hpp"

namespace quelm_binding {

PyTypeObject* create_quelm_buffer_type(PyObject* module);

// Moves the buffer into a new QuelmBuffer. Throws PythonError.
PyRef wrap_pooled_buffer(quelm_serde::PooledBuffer buffer);

}  // namespace quelm_binding
