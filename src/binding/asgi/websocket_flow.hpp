// The WebSocket flow: a routed request that asks to upgrade, served by the
// ASGI application. The application sees the connect event first and
// decides: its accept is answered with 101 and the connection goes on as a
// WebSocket session; its close is answered 403, its denial response goes
// out as it gave it, and ending without an answer is 500. No answer within
// 30 seconds refuses the handshake with 400.
#pragma once

#include "binding/asgi/scope.hpp"

#include <cstddef>

#include "binding/asgi/event_loops.hpp"
#include "binding/toolkit/deferred_release.hpp"
#include "core/pipeline.hpp"
#include "metrics/metrics.hpp"
#include "websocket/session_options.hpp"
#include "websocket/session_registry.hpp"

namespace quelm_binding {

// Like the HTTP flow, it touches no Python object on the I/O side. Its
// sessions are listed in `sessions`, so that the server's drain can close
// them, and behave as `options` says. `io_threads`: how many threads run
// the I/O runtime.
quelm_core::RequestHandler create_websocket_flow(DeferredRef app, quelm_metrics::MetricsBuffer metrics,
                                                 EventLoopHandle loops, DeferredRef lifespan_state,
                                                 std::shared_ptr<quelm_websocket::SessionRegistry> sessions,
                                                 std::size_t io_threads,
                                                 std::shared_ptr<const ScopeOptions> scope_options,
                                                 const quelm_websocket::SessionOptions& options);

}  // namespace quelm_binding
