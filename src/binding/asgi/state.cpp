/*
 * Fills the ASGI bridge's module state. init() interns each scope and event key and constant
 * value, then builds the scope templates from them. asyncio_module() imports asyncio on its first
 * call and caches it with its Task type.
 */
#include "binding/asgi/state.hpp"

#include "binding/asgi/scope.hpp"
#include "binding/module_state.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "binding/toolkit/state.hpp"

namespace quelm_binding {

// init_scope_templates reads the interned strings, so it runs last. A failure throws PythonError
// out of init, and the fields set before it keep their values.
void AsgiState::init() {
    // A two-item tuple of the str names "loop" and "eager_start". check throws if building it
    // fails, and release hands the reference to the state.
    task_kwnames = PyRef::check(Py_BuildValue("(ss)", "loop", "eager_start")).release();
    str_type = intern("type");
    str_http = intern("http");
    str_websocket = intern("websocket");
    str_ws = intern("ws");
    str_https = intern("https");
    str_wss = intern("wss");
    str_asgi = intern("asgi");
    str_version = intern("version");
    str_spec_version = intern("spec_version");
    str_http_version = intern("http_version");
    str_method = intern("method");
    str_scheme = intern("scheme");
    str_path = intern("path");
    str_raw_path = intern("raw_path");
    str_query_string = intern("query_string");
    str_root_path = intern("root_path");
    str_headers = intern("headers");
    str_server = intern("server");
    str_client = intern("client");
    str_path_params = intern("path_params");
    str_subprotocols = intern("subprotocols");
    str_extensions = intern("extensions");
    str_websocket_http_response = intern("websocket.http.response");
    str_state = intern("state");
    str_empty = intern("");
    str_3_0 = intern("3.0");
    str_2_3 = intern("2.3");
    str_status = intern("status");
    str_body = intern("body");
    str_more_body = intern("more_body");
    str_http_request = intern("http.request");
    str_http_disconnect = intern("http.disconnect");
    str_upper = intern("upper");
    str_asyncio = intern("asyncio");
    str_add_done_callback = intern("add_done_callback");
    str_done = intern("done");
    str_cancelled = intern("cancelled");
    str_exception = intern("exception");
    str_text = intern("text");
    str_bytes = intern("bytes");
    str_code = intern("code");
    str_reason = intern("reason");
    str_subprotocol = intern("subprotocol");
    str_set_result = intern("set_result");
    str_create_future = intern("create_future");
    str_websocket_connect = intern("websocket.connect");
    str_websocket_receive = intern("websocket.receive");
    str_websocket_disconnect = intern("websocket.disconnect");
    init_scope_templates(*this);
}

// Returns a borrowed pointer owned by the module state. A call that throws leaves asyncio null, so
// the next call tries the import again.
PyObject* asyncio_module() {
    AsgiState& st = module_state().asgi;
    if (!st.asyncio) {
        PyRef asyncio = PyRef::check(PyImport_Import(st.str_asyncio));
        // Task is read before asyncio is stored. If the lookup throws, asyncio stays null and the
        // PyRef drops the module, so asyncio is never set while task_type is missing.
        st.task_type = PyRef::check(PyObject_GetAttrString(asyncio.get(), "Task")).release();
        st.asyncio = asyncio.release();
    }
    return st.asyncio;
}

}  // namespace quelm_binding
