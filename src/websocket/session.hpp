// A WebSocket session: the frames of one upgraded connection, turned into
// incoming events for the application and written from its outgoing
// messages. The protocol (framing, masking, fragments, control frames,
// answers to pings, the closing handshake) is Boost.Beast's websocket
// stream in the server role, the library the HTTP side already uses.
//
// No thread of its own: a reader and a writer coroutine share one strand of
// the I/O runtime (or its only thread), and each hands over through a
// channel that never blocks the other side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "channel/message_queue.hpp"
#include "channel/response_channel.hpp"
#include "core/request.hpp"
#include "core/response.hpp"
#include "http/fields.hpp"
#include "websocket/session_options.hpp"
#include "websocket/session_registry.hpp"

namespace quelm_websocket {

// How long a close we sent waits for the client's answer before the
// connection is dropped.
inline constexpr std::chrono::seconds close_timeout{5};
// The close code a draining server sends.
inline constexpr std::uint16_t going_away = 1001;

struct SessionChannels {
    // Events for the application; the session pushes, the application takes.
    std::shared_ptr<quelm_channel::MessageQueue> incoming;
    // Called, from the session's thread, when a push finds the application
    // waiting for an event.
    std::function<void()> wake_receiver;
    // The application's messages (see channel/websocket_messages.hpp); the
    // session is the consumer and closes that side when the connection ends.
    std::shared_ptr<quelm_channel::ResponseChannel> outgoing;
    // Where the server finds the session when it drains; may be null.
    std::shared_ptr<SessionRegistry> registry;
    // The runtime has one I/O thread: the session needs no strand.
    bool one_io_thread = false;
    SessionOptions options;
};

// What the answer to the opening handshake is made from: the client's
// request (checked already, see opening_handshake.hpp) and the fields the
// application's accept adds (a chosen subprotocol, headers of its own).
struct AcceptedHandshake {
    quelm_core::RequestHead request;
    std::vector<quelm_http::Header> accept_headers;
};

// Answers the handshake on `connection` (the 101, written by the protocol
// library from the request) and starts serving it; returns at once. The
// session ends once both directions have: it pushes one final disconnect
// event, and closes the outgoing channel's consumer side so the
// application's later messages are dropped. An application that lets its
// outgoing side go without a close message gets a close with code 1000
// sent for it.
void start_session(quelm_core::UpgradedConnection connection, SessionChannels channels, AcceptedHandshake handshake);

// The upgrade did not happen: logs why, tells the application its
// connection is gone (a disconnect with 1006) and drops its messages.
void abandon_session(const SessionChannels& channels, std::string_view reason);

}  // namespace quelm_websocket
