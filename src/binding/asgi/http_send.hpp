// An HTTP application's send(): the response start, then its body pieces
// onto the response channel.
#pragma once

#include <string_view>

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

struct AsgiSend;

// GIL held. A new reference to the awaitable of one send() call of
// `message`, whose type is `kind`; other types are ignored. Throws
// PythonError: ClientDisconnected once the connection is gone (for a body
// that still has bytes or goes on), TypeError or ValueError for a message
// that cannot be read.
PyObject* send_http(AsgiSend& s, std::string_view kind, PyObject* message);

}  // namespace quelm_binding
