// What a WebSocket application's send() messages become. Before the
// accept: the 101, a 403 for a close, or an HTTP answer of the
// application's own (the denial response). After it: frames, decoded
// leniently by design: a message that cannot be read as one writes nothing
// and raises nothing. A message out of turn raises RuntimeError.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "binding/toolkit/py.hpp"
#include "channel/response_channel.hpp"

namespace quelm_binding {

// Where a WebSocket's send() stands, and so what the application may send.
enum class WebSocketPhase : std::uint8_t {
    handshake,  // websocket.accept, websocket.close or websocket.http.response.start
    accepted,   // websocket.send and websocket.close
    denying,    // the denial response started: websocket.http.response.body
    refused,    // 403 sent or the denial ended: what follows goes nowhere
};

// What one message asks of the outgoing channel, in this order: a start
// (status 101 for the accept), a chunk (a frame, or a piece of the denial's
// body), the end of what goes out.
struct WebSocketSendStep {
    std::optional<quelm_channel::ResponseStart> start;
    std::optional<quelm_base::Bytes> chunk;
    bool ends = false;
};

// GIL held. Reads `message`, whose type is `kind`, and moves `phase` on.
// Throws PythonError: RuntimeError for a message out of turn (anything but
// the three answers before the accept; a denial message after it; anything
// but the body once the denial started), TypeError or ValueError for a
// denial message that cannot be read.
WebSocketSendStep websocket_send_step(WebSocketPhase& phase, std::string_view kind, PyObject* message);

// The application ended (raised or returned) before it answered the
// handshake: 500 with a plain-text page, as for an HTTP request. Does
// nothing once an answer started.
void answer_unanswered_handshake(quelm_channel::ResponseChannel& outgoing);

// GIL held. "websocket.send": "text" when it is present and not None (a
// str, else nothing, and "bytes" is not consulted), otherwise "bytes" when
// it is bytes, a bytearray or a list of integers 0..255. Nullopt when
// nothing is to be written. Leaves no exception pending.
std::optional<quelm_base::Bytes> websocket_send_chunk(PyObject* message);

// GIL held. "websocket.close": a close frame with "code" read as an
// unsigned 16-bit integer (1000 when it is missing or cannot be read so)
// and "reason" when it is a str (cut to the 123 bytes a close frame
// holds). Leaves no exception pending.
std::optional<quelm_base::Bytes> websocket_close_chunk(PyObject* message);

}  // namespace quelm_binding
