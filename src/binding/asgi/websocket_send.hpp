// What a WebSocket application's send() messages become on the wire. The
// decoding is lenient by design: a message that cannot be read as one of
// these writes nothing and raises nothing.
#pragma once

#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "binding/toolkit/py.hpp"

namespace quelm_binding {

// GIL held. "websocket.send": "text" when it is present and not None (a
// str, else nothing, and "bytes" is not consulted), otherwise "bytes" when
// it is bytes, a bytearray or a list of integers 0..255. Nullopt when
// nothing is to be written. Leaves no exception pending.
std::optional<quelm_base::Bytes> websocket_send_chunk(PyObject* message);

// GIL held. "websocket.close": a close frame with "code" read as an
// unsigned 16-bit integer (1000 when it cannot be read so) and "reason"
// when it is a str (cut to the 123 bytes a close frame holds); nullopt
// without a "code". Leaves no exception pending.
std::optional<quelm_base::Bytes> websocket_close_chunk(PyObject* message);

}  // namespace quelm_binding
