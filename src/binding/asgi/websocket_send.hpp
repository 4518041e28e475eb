// What a WebSocket application's send() messages become. Before the
// accept: the 101, a 403 for a close, or an HTTP answer of the
// application's own (the denial response). After it: frames. A message out
// of turn raises RuntimeError, a send that cannot be read as a frame
// TypeError (or the str's UnicodeEncodeError), and nothing goes out for it.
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
// the three answers before the accept; anything but websocket.send and
// websocket.close after it; anything but the body once the denial
// started), TypeError or ValueError for an accept, a send or a denial
// message that cannot be read. The phase moves on only for a message read
// whole, so the application may send again after a raise.
WebSocketSendStep websocket_send_step(WebSocketPhase& phase, std::string_view kind, PyObject* message);

// The application ended (raised or returned) before it answered the
// handshake: 500 with a plain-text page, as for an HTTP request. Does
// nothing once an answer started.
void answer_unanswered_handshake(quelm_channel::ResponseChannel& outgoing);

struct AsgiSend;

// GIL held. A new reference to the awaitable of one send() call of a
// WebSocket's `message`, whose type is `kind` (see websocket_send_step),
// pending while the channel holds its chunk. Throws PythonError as
// websocket_send_step does, and ClientDisconnected for a message that can
// no longer go out.
PyObject* send_websocket(AsgiSend& s, std::string_view kind, PyObject* message);

// GIL held. "websocket.send": "text" when it is present and not None (a
// str; "bytes" is then not consulted), otherwise "bytes" (bytes, a
// bytearray or a list of integers 0..255). Throws PythonError: TypeError
// for neither given or either of another type, UnicodeEncodeError for a
// str with lone surrogates.
quelm_base::Bytes websocket_send_chunk(PyObject* message);

// GIL held. "websocket.close": a close frame with "code" read as an
// unsigned 16-bit integer (1000 when it is missing or cannot be read so)
// and "reason" when it is a str (cut to the 123 bytes a close frame
// holds). Leaves no exception pending.
std::optional<quelm_base::Bytes> websocket_close_chunk(PyObject* message);

}  // namespace quelm_binding
