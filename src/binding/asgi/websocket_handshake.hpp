// The application's refusal of a WebSocket upgrade, answered as HTTP.
#pragma once

#include "channel/response_channel.hpp"
#include "core/response.hpp"

namespace quelm_binding {

// The application's refusal as an ordinary HTTP answer: its status and
// headers, its body streamed from `consumer` (the WebSocket's outgoing
// channel, whose chunks are then plain body bytes). The connection closes
// after it, whatever the application said: a client may already have sent
// frames behind the request, which must not be read as a next request.
quelm_core::Response denial_response(quelm_channel::ResponseStart start, quelm_channel::ConsumerGuard consumer);

}  // namespace quelm_binding
