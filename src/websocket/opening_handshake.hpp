// The opening handshake a WebSocket client must make (RFC 6455 section
// 4.2.1), checked before the application hears of the connection, and the
// HTTP answer to one that fails.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/request.hpp"
#include "core/response.hpp"

namespace quelm_websocket {

enum class HandshakeFault : std::uint8_t {
    not_get,              // the method is not GET
    not_http11,           // HTTP/1.0: there is nothing to upgrade
    no_host,              // no Host field
    bad_key,              // missing, repeated, or not the base64 of 16 bytes
    no_version,           // missing or repeated Sec-WebSocket-Version
    unsupported_version,  // a version other than 13
};

std::string_view to_string(HandshakeFault fault) noexcept;

// The names the client offers in its Sec-WebSocket-Protocol fields, in
// order.
std::vector<std::string_view> offered_subprotocols(const quelm_core::RequestHead& head);

// Checks a request that asks for WebSocket (see quelm_http::is_websocket_upgrade).
quelm_base::Status<HandshakeFault> check_opening_handshake(const quelm_core::RequestHead& head) noexcept;

// 400 naming the fault in plain text, or 426 with the version this server
// speaks; the connection closes after it, since a client that believed
// itself upgraded may already be sending frames.
quelm_core::Response handshake_refusal(HandshakeFault fault);

}  // namespace quelm_websocket
