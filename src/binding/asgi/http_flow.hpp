// The HTTP flow: serves every routed HTTP request through the ASGI
// application.
#pragma once

#include "binding/toolkit/deferred_release.hpp"
#include "binding/asgi/event_loops.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "core/pipeline.hpp"
#include "metrics/metrics.hpp"

namespace quelm_binding {

// Touches no Python object: `app` arrives as an owned reference that the
// flow keeps (and gives up through the deferred-release queue).
// `lifespan_state`, when set, is copied into every request's scope.
quelm_core::RequestHandler create_http_flow(DeferredRef app, quelm_metrics::MetricsBuffer metrics,
                                            EventLoopHandle loops, DeferredRef lifespan_state = {});

}  // namespace quelm_binding
