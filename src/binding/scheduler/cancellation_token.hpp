// PyCancellationToken: a flag shared between code that cancels and tasks
// that poll it.
#pragma once

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

PyTypeObject* create_cancellation_token_type(PyObject* module);

}  // namespace quelm_binding
