// The HTTP flow: serves every routed HTTP request through the ASGI
// application.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "binding/asgi/scope.hpp"

#include "binding/toolkit/deferred_release.hpp"
#include "binding/asgi/event_loops.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "channel/response_channel.hpp"
#include "core/pipeline.hpp"
#include "metrics/metrics.hpp"

namespace quelm_binding {

// How long a bare run() lets an application take to start its response
// before the client gets 500.
inline constexpr std::chrono::milliseconds default_response_start_timeout = std::chrono::seconds(30);

// Touches no Python object: `app` arrives as an owned reference that the
// flow keeps (and gives up through the deferred-release queue).
// `lifespan_state`, when set, is copied into every request's scope.
// `scope_options` (may be null) sets the proxy headers and root path.
// `start_timeout`: how long the application may take to start its
// response (nullopt: as long as it likes).
quelm_core::RequestHandler create_http_flow(
    DeferredRef app, quelm_metrics::MetricsBuffer metrics, EventLoopHandle loops, DeferredRef lifespan_state = {},
    std::shared_ptr<const ScopeOptions> scope_options = {},
    std::optional<std::chrono::milliseconds> start_timeout = default_response_start_timeout);

// The application's start checked once (500 and a log line when its
// status or a header cannot go out; names lower-cased) and its body
// streamed from the channel as it arrives, cut short when the application
// left it unfinished. Also the WebSocket flow's answer to a handshake the
// application refused with a response of its own.
quelm_core::Response channel_response(quelm_channel::ResponseStart start, quelm_channel::ConsumerGuard consumer);

}  // namespace quelm_binding
