// Reading the messages an application sends: their items, bytes, headers
// and the start of a response (HTTP's, or a WebSocket's denial).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "binding/toolkit/py.hpp"
#include "channel/response_channel.hpp"

namespace quelm_binding {

// GIL held. The value under `key` (borrowed), or null when it is missing;
// throws PythonError when reading it failed.
PyObject* message_item(PyObject* message, PyObject* key);

// GIL held. The content of a bytes object; throws PythonError (TypeError
// naming `what`) for anything else.
std::string bytes_field(PyObject* obj, const char* what);

// GIL held. The status and headers of a response start message (HTTP's,
// or a WebSocket's denial response), headers as they were given. Throws
// PythonError for a missing status and for a header that is not a pair of
// bytes.
quelm_channel::ResponseStart read_response_start(PyObject* message);

// GIL held. The headers of a message (any iterable of [name, value] pairs
// of bytes), added to `out` as they were given; throws PythonError
// (TypeError) for an entry that is not such a pair.
void append_headers(PyObject* headers, std::vector<std::pair<std::string, std::string>>& out);

}  // namespace quelm_binding
