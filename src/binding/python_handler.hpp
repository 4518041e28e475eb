// The request handler that serves every matched route through the ASGI
// application.
#pragma once

#include "binding/event_loops.hpp"
#include "binding/py_ref.hpp"
#include "core/metrics.hpp"
#include "core/pipeline.hpp"

namespace quelm_binding {

// Touches no Python object: `app` arrives as an owned reference that the
// handler keeps (and gives up through the deferred-release queue).
// `lifespan_state`, when set, is copied into every request's scope.
quelm_core::RequestHandler create_python_handler(DeferredRef app, quelm_core::MetricsBuffer metrics,
                                                 EventLoopHandle loops, DeferredRef lifespan_state = {});

}  // namespace quelm_binding
