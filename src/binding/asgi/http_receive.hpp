// An HTTP application's receive(): the request body as http.request events
// (whole, or piece by piece through its feed), then http.disconnect once
// the response has been written or the connection is gone.
#pragma once

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

struct AsgiReceive;

// GIL held. A new reference to the awaitable of one receive() call.
// Throws PythonError.
PyObject* receive_http(AsgiReceive& r);

}  // namespace quelm_binding
