// ReadyAwaitable: what send() and receive() return when their answer is
// already known, awaited without a suspension and without the costs of an
// asyncio future: no loop lookup, no create_future and set_result calls,
// and, for the None that most sends answer, no StopIteration either (an
// iterator that ends without an exception ends with None). Awaiting it
// again gives the same value again, as a done future does.
#pragma once

#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

PyTypeObject* create_ready_awaitable_type(PyObject* module);

// New reference: an awaitable that gives `value` at once.
PyRef ready_awaitable(PyObject* value);
// New reference to the one awaitable that gives None, made once.
PyObject* ready_none();

}  // namespace quelm_binding
