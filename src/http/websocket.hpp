// The HTTP side of a WebSocket opening handshake: the accept value the
// server answers with, the key it is computed from, and the subprotocols a
// client offers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelm_http {

// RFC 6455 section 4.2.2: base64 (standard alphabet, padded) of the SHA-1
// digest of `key` followed by the protocol's GUID. The key is taken as it
// is, whatever its form or length.
std::string websocket_accept(std::string_view key);

// The key the accept value is computed from: the Sec-WebSocket-Key value
// when it holds only visible ASCII, spaces and tabs; the empty key when it
// holds anything else or is missing.
std::string_view usable_websocket_key(std::optional<std::string_view> field) noexcept;

// The elements of a Sec-WebSocket-Protocol value, in order, trimmed of
// blanks; empty elements are skipped.
void append_list_elements(std::string_view list, std::vector<std::string_view>& out);

}  // namespace quelm_http
