// Entry point of quelm._quelm_engine. Single-phase initialisation: the
// module object is made once per process and handed out again on later
// imports; other interpreters are refused because the module keeps
// process-wide native state (runtime handle, counters, log output).
#include "binding/asgi_callables.hpp"
#include "binding/asgi_scope.hpp"
#include "binding/engine.hpp"
#include "binding/errors.hpp"
#include "binding/execution_graph.hpp"
#include "binding/logging.hpp"
#include "binding/metrics_collector.hpp"
#include "binding/module_state.hpp"
#include "binding/py.hpp"

namespace quelm_binding {

ModuleState& module_state() noexcept {
    static ModuleState state;
    return state;
}

namespace {

// m_size 0 (not -1) makes CPython call the init function again in another
// interpreter instead of silently copying this module's dict there, so the
// refusal below is reached.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_quelm_engine", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw PythonError{};
    return s;
}

void add_type(PyObject* module, PyTypeObject* type) { check_status(PyModule_AddType(module, type)); }

PyObject* create_module() {
    ModuleState& st = module_state();
    PyRef module = PyRef::check(PyModule_Create(&module_def));

    PyRef base_exception = PyRef::borrow(PyExc_BaseException);
    st.invariant_error = PyErr_NewExceptionWithDoc(
        "quelm._quelm_engine.InternalInvariantError",
        "Raised when the native engine meets a broken internal invariant.", base_exception.get(), nullptr);
    if (!st.invariant_error) throw PythonError{};

    st.str_upper = intern("upper");
    st.str_asyncio = intern("asyncio");
    st.str_create_task = intern("create_task");
    st.str_add_done_callback = intern("add_done_callback");
    st.str_done = intern("done");
    st.str_cancelled = intern("cancelled");
    st.str_exception = intern("exception");
    st.task_kwnames = PyRef::check(Py_BuildValue("(ss)", "loop", "eager_start")).release();
    st.str_type = intern("type");
    st.str_http = intern("http");
    st.str_websocket = intern("websocket");
    st.str_ws = intern("ws");
    st.str_asgi = intern("asgi");
    st.str_version = intern("version");
    st.str_spec_version = intern("spec_version");
    st.str_http_version = intern("http_version");
    st.str_scheme = intern("scheme");
    st.str_query_string = intern("query_string");
    st.str_root_path = intern("root_path");
    st.str_headers = intern("headers");
    st.str_server = intern("server");
    st.str_client = intern("client");
    st.str_path_params = intern("path_params");
    st.str_subprotocols = intern("subprotocols");
    st.str_empty = intern("");
    st.str_state = intern("state");
    st.str_3_0 = intern("3.0");
    st.str_2_3 = intern("2.3");
    st.str_body = intern("body");
    st.str_more_body = intern("more_body");
    st.str_http_request = intern("http.request");
    st.str_http_disconnect = intern("http.disconnect");
    st.str_method = intern("method");
    st.str_path = intern("path");
    st.str_status = intern("status");
    st.str_latency_ns = intern("latency_ns");
    st.str_latency_ms = intern("latency_ms");

    // Registration order is part of the module's contract.
    st.engine_type = create_engine_type(module.get());
    add_type(module.get(), st.engine_type);
    st.metrics_collector_type = create_metrics_collector_type(module.get());
    add_type(module.get(), st.metrics_collector_type);
    st.execution_graph_type = create_execution_graph_type(module.get());
    add_type(module.get(), st.execution_graph_type);
    create_asgi_types(module.get());
    create_scope_parts();
    PyRef init_logging = PyRef::check(PyCFunction_NewEx(&init_logging_def, nullptr, nullptr));
    check_status(PyModule_AddObjectRef(module.get(), "init_logging", init_logging.get()));

    st.interpreter = PyInterpreterState_Get();
    st.module = Py_NewRef(module.get());
    return module.release();
}

}  // namespace

}  // namespace quelm_binding

PyMODINIT_FUNC PyInit__quelm_engine(void) {
    using namespace quelm_binding;
    return guarded([]() -> PyObject* {
        ModuleState& st = module_state();
        if (st.module) {
            if (PyInterpreterState_Get() != st.interpreter) {
                throw raise(PyExc_ImportError,
                            "quelm._quelm_engine can only be imported by the interpreter that first loaded it");
            }
            return Py_NewRef(st.module);
        }
        return create_module();
    });
}
