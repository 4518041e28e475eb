// The HTTP side of a WebSocket opening handshake: the subprotocols a client
// offers.
#pragma once

#include <string_view>
#include <vector>

namespace quelm_http {

// The elements of a Sec-WebSocket-Protocol value, in order, trimmed of
// blanks; empty elements are skipped.
void append_list_elements(std::string_view list, std::vector<std::string_view>& out);

}  // namespace quelm_http
