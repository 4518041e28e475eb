/*
 * Fills the string-key fields of the engine and metrics state from intern(), one call per key.
 */
#include "binding/services/state.hpp"

#include "binding/toolkit/state.hpp"

namespace quelm_binding {

void EngineState::init() { str_upper = intern("upper"); }

void MetricsState::init() {
    str_method = intern("method");
    str_path = intern("path");
    str_status = intern("status");
    str_latency_ns = intern("latency_ns");
    str_latency_ms = intern("latency_ms");
}

}  // namespace quelm_binding
