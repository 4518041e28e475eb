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
    PyObject* asyncio = nullptr;  // imported on first use

    PyTypeObject* engine_type = nullptr;
    PyTypeObject* metrics_collector_type = nullptr;
    PyTypeObject* execution_graph_type = nullptr;

    // Scope keys and fixed values, interned once.
    PyObject* str_type = nullptr;
    PyObject* str_http = nullptr;
    PyObject* str_websocket = nullptr;
    PyObject* str_ws = nullptr;
    PyObject* str_asgi = nullptr;
    PyObject* str_version = nullptr;
    PyObject* str_spec_version = nullptr;
    PyObject* str_http_version = nullptr;
    PyObject* str_scheme = nullptr;
    PyObject* str_query_string = nullptr;
    PyObject* str_root_path = nullptr;
    PyObject* str_headers = nullptr;
    PyObject* str_server = nullptr;
    PyObject* str_client = nullptr;
    PyObject* str_path_params = nullptr;
    PyObject* str_subprotocols = nullptr;
    PyObject* str_state = nullptr;
    PyObject* str_empty = nullptr;
    PyObject* str_3_0 = nullptr;
    PyObject* str_2_3 = nullptr;
    PyObject* str_body = nullptr;
    PyObject* str_more_body = nullptr;
    PyObject* str_http_request = nullptr;
    PyObject* str_http_disconnect = nullptr;
    // Interned dict keys of the metrics spans (method, path and status
    // are scope and message keys too).
    PyObject* str_upper = nullptr;
    PyObject* str_asyncio = nullptr;
    PyObject* str_create_task = nullptr;
    PyObject* str_add_done_callback = nullptr;
    PyObject* str_done = nullptr;
    PyObject* str_cancelled = nullptr;
    PyObject* str_exception = nullptr;
    PyObject* task_type = nullptr;     // asyncio.Task, set with asyncio
    PyObject* task_kwnames = nullptr;  // ("loop", "eager_start")
    PyObject* str_method = nullptr;
    PyObject* str_path = nullptr;
    PyObject* str_status = nullptr;
    PyObject* str_latency_ns = nullptr;
    PyObject* str_latency_ms = nullptr;
};

ModuleState& module_state() noexcept;

}  // namespace quelm_binding
