// The WebSocket flow: serves routed requests that ask to upgrade to
// WebSocket.
#pragma once

#include "core/pipeline.hpp"

namespace quelm_binding {

quelm_core::RequestHandler create_websocket_flow();

}  // namespace quelm_binding
