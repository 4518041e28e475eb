// Entry point of quelm._quelm_engine. Single-phase initialisation: the
// module object is made once per process and handed out again on later
// imports; other interpreters are refused because the module keeps
// process-wide native state (runtime handle, counters, log output).
#include "binding/asgi/callables.hpp"
#include "binding/asgi/ready_awaitable.hpp"
#include "binding/module_state.hpp"
#include "binding/queue/native_queue.hpp"
#include "binding/scheduler/cancellation_token.hpp"
#include "binding/scheduler/native_executor.hpp"
#include "binding/scheduler/task_scheduler.hpp"
#include "binding/scheduler/worker_gil.hpp"
#include "binding/serde/native_serde.hpp"
#include "binding/serde/quelm_buffer.hpp"
#include "binding/services/engine.hpp"
#include "binding/services/execution_graph.hpp"
#include "binding/services/logging.hpp"
#include "binding/services/metrics_collector.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/py.hpp"

namespace quelm_binding {

ModuleState& module_state() noexcept {
    // Never destroyed: static destructors run after the interpreter is
    // gone, when no reference it holds may be dropped any more.
    static ModuleState* const state = new ModuleState;
    return *state;
}

namespace {

// m_size 0 (not -1) makes CPython call the init function again in another
// interpreter instead of silently copying this module's dict there, so the
// refusal below is reached.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_quelm_engine", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* create_module() {
    ModuleState& st = module_state();
    PyRef module = PyRef::check(PyModule_Create(&module_def));

    st.toolkit.init();
    st.asgi.init();
    st.engine.init();
    st.metrics.init();
    st.scheduler.init();
    st.queue.init();
    st.serde.init();

    // Every type the module makes, in registration order, which is part of
    // the module's contract for the exported ones.
    struct TypeEntry {
        PyTypeObject* (*create)(PyObject* module);
        PyTypeObject** slot;
        bool exported;
    };
    const TypeEntry types[] = {
        {create_engine_type, &st.engine.type, true},
        {create_metrics_collector_type, &st.metrics.type, true},
        {create_native_executor_type, &st.scheduler.executor_type, true},
        {create_task_scheduler_type, &st.scheduler.scheduler_type, true},
        {create_cancellation_token_type, &st.scheduler.token_type, true},
        {create_native_queue_type, &st.queue.type, true},
        {create_native_serde_type, &st.serde.serde_type, true},
        {create_quelm_buffer_type, &st.serde.buffer_type, true},
        {create_execution_graph_type, &st.graph.type, true},
        {create_receive_type, &st.asgi.receive_type, false},
        {create_send_type, &st.asgi.send_type, false},
        {create_ready_awaitable_type, &st.asgi.ready_type, false},
    };
    for (const TypeEntry& entry : types) {
        *entry.slot = entry.create(module.get());
        if (entry.exported) check_status(PyModule_AddType(module.get(), *entry.slot));
    }

    end_python_workers_at_exit();

    PyRef init_logging = PyRef::check(PyCFunction_NewEx(&init_logging_def, nullptr, nullptr));
    check_status(PyModule_AddObjectRef(module.get(), "init_logging", init_logging.get()));

    st.toolkit.interpreter = PyInterpreterState_Get();
    st.toolkit.module = Py_NewRef(module.get());
    return module.release();
}

}  // namespace

}  // namespace quelm_binding

PyMODINIT_FUNC PyInit__quelm_engine(void) {
    using namespace quelm_binding;
    return guarded([]() -> PyObject* {
        ToolkitState& st = module_state().toolkit;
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
