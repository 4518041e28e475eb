// Module state of the ASGI bridge: the callable types, asyncio, and the
// interned keys and constant values of scopes and events.
#pragma once

#include <array>

#include "binding/toolkit/py.hpp"
#include "http/method.hpp"

namespace quelm_binding {

struct AsgiState {
    PyTypeObject* receive_type = nullptr;
    PyTypeObject* send_type = nullptr;
    PyTypeObject* ready_type = nullptr;
    PyObject* ready_none = nullptr;  // see ready_none()

    PyObject* asyncio = nullptr;       // imported by asyncio_module()
    PyObject* task_type = nullptr;     // asyncio.Task, set with asyncio
    PyObject* task_kwnames = nullptr;  // ("loop", "eager_start")
    // quelm._errors.ClientDisconnected, imported at its first use.
    PyObject* client_disconnected = nullptr;

    // A scope is copied from a template that already holds every key in
    // order: copying a dict clones its key table in one step, and filling in
    // values replaces them in place, which costs far less than inserting a
    // dozen keys and growing the table twice per request.
    PyObject* http_template = nullptr;
    PyObject* websocket_template = nullptr;
    PyObject* asgi_template = nullptr;
    PyObject* http10 = nullptr;
    PyObject* http11 = nullptr;
    std::array<PyObject*, quelm_http::method_count> methods{};

    // Scope and event keys and fixed values, interned once.
    PyObject* str_type = nullptr;
    PyObject* str_http = nullptr;
    PyObject* str_websocket = nullptr;
    PyObject* str_ws = nullptr;
    PyObject* str_https = nullptr;
    PyObject* str_wss = nullptr;
    PyObject* str_asgi = nullptr;
    PyObject* str_version = nullptr;
    PyObject* str_spec_version = nullptr;
    PyObject* str_http_version = nullptr;
    PyObject* str_method = nullptr;
    PyObject* str_scheme = nullptr;
    PyObject* str_path = nullptr;
    PyObject* str_raw_path = nullptr;
    PyObject* str_query_string = nullptr;
    PyObject* str_root_path = nullptr;
    PyObject* str_headers = nullptr;
    PyObject* str_server = nullptr;
    PyObject* str_client = nullptr;
    PyObject* str_path_params = nullptr;
    PyObject* str_subprotocols = nullptr;
    PyObject* str_extensions = nullptr;
    PyObject* str_websocket_http_response = nullptr;
    PyObject* str_state = nullptr;
    PyObject* str_empty = nullptr;
    PyObject* str_3_0 = nullptr;
    PyObject* str_2_3 = nullptr;
    PyObject* str_status = nullptr;
    PyObject* str_body = nullptr;
    PyObject* str_more_body = nullptr;
    PyObject* str_http_request = nullptr;
    PyObject* str_http_disconnect = nullptr;
    PyObject* str_upper = nullptr;
    PyObject* str_asyncio = nullptr;
    PyObject* str_add_done_callback = nullptr;
    PyObject* str_done = nullptr;
    PyObject* str_cancelled = nullptr;
    PyObject* str_exception = nullptr;
    PyObject* str_text = nullptr;
    PyObject* str_bytes = nullptr;
    PyObject* str_code = nullptr;
    PyObject* str_reason = nullptr;
    PyObject* str_subprotocol = nullptr;
    PyObject* str_set_result = nullptr;
    PyObject* str_create_future = nullptr;
    PyObject* str_websocket_connect = nullptr;
    PyObject* str_websocket_receive = nullptr;
    PyObject* str_websocket_disconnect = nullptr;

    // The strings, then the scope templates. Throws PythonError.
    void init();
};

// asyncio, imported on first use (importing the extension starts nothing).
// GIL held; throws PythonError.
PyObject* asyncio_module();

}  // namespace quelm_binding
