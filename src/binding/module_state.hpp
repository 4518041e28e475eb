// Process-wide state of the extension: interned strings and the types and
// objects created once at import. The module supports a single interpreter,
// so one static struct serves.
#pragma once

#include "binding/py.hpp"

namespace quelm_binding {

struct ModuleState {
    PyInterpreterState* interpreter = nullptr;
    PyObject* module = nullptr;

    PyObject* invariant_error = nullptr;

    PyTypeObject* engine_type = nullptr;
    PyTypeObject* metrics_collector_type = nullptr;
    PyTypeObject* execution_graph_type = nullptr;

    // Interned dict keys of the metrics spans.
    PyObject* str_upper = nullptr;
    PyObject* str_method = nullptr;
    PyObject* str_path = nullptr;
    PyObject* str_status = nullptr;
    PyObject* str_latency_ns = nullptr;
    PyObject* str_latency_ms = nullptr;
};

ModuleState& module_state() noexcept;

}  // namespace quelm_binding
