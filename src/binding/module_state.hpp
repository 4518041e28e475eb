// Process-wide state of the extension, one struct per feature, each made
// once at import. The module supports a single interpreter, so one static
// struct serves. Its types, interned names and templates are taken once and
// never given back (plain pointers: nothing ever releases them); it is
// never destroyed, so the caches in it, which own what they hold, drop
// nothing after the interpreter is gone.
#pragma once

#include "binding/asgi/state.hpp"
#include "binding/queue/state.hpp"
#include "binding/scheduler/state.hpp"
#include "binding/serde/state.hpp"
#include "binding/services/state.hpp"
#include "binding/toolkit/state.hpp"

namespace quelm_binding {

struct ModuleState {
    ToolkitState toolkit;
    AsgiState asgi;
    EngineState engine;
    MetricsState metrics;
    SchedulerState scheduler;
    QueueState queue;
    SerdeState serde;
    GraphState graph;
};

ModuleState& module_state() noexcept;

}  // namespace quelm_binding
