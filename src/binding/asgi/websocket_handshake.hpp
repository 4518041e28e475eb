// The server's half of the opening handshake, once the application has
// accepted: the 101 answer and the subprotocols it may choose from.
#pragma once

#include <string_view>
#include <vector>

#include "channel/response_channel.hpp"
#include "core/request.hpp"
#include "core/response.hpp"

namespace quelm_binding {

// The names the client offers in its Sec-WebSocket-Protocol fields, in
// order.
std::vector<std::string_view> offered_subprotocols(const quelm_core::RequestHead& head);

// 101 with upgrade, connection and sec-websocket-accept, in that order,
// and no body; a fourth field names the subprotocol the application chose
// when the client offered it. `accepted` is the application's accept.
quelm_core::Response handshake_response(const quelm_core::RequestHead& head,
                                        const quelm_channel::ResponseStart& accepted);

}  // namespace quelm_binding
