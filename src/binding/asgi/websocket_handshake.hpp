// The server's half of the opening handshake: the 101 answer once the
// application has accepted, the subprotocols it may choose from, and the
// HTTP answer that refuses the upgrade instead.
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

// The application's refusal as an ordinary HTTP answer: its status and
// headers, its body streamed from `consumer` (the WebSocket's outgoing
// channel, whose chunks are then plain body bytes). The connection closes
// after it, whatever the application said: a client may already have sent
// frames behind the request, which must not be read as a next request.
quelm_core::Response denial_response(quelm_channel::ResponseStart start, quelm_channel::ConsumerGuard consumer);

}  // namespace quelm_binding
