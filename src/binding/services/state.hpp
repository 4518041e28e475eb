// Module state of the service classes: their types and interned keys.
#pragma once

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

struct EngineState {
    PyTypeObject* type = nullptr;
    PyObject* str_upper = nullptr;

    void init();
};

struct MetricsState {
    PyTypeObject* type = nullptr;
    // Keys of the span dicts.
    PyObject* str_method = nullptr;
    PyObject* str_path = nullptr;
    PyObject* str_status = nullptr;
    PyObject* str_latency_ns = nullptr;
    PyObject* str_latency_ms = nullptr;

    void init();
};

struct GraphState {
    PyTypeObject* type = nullptr;
};

}  // namespace quelm_binding
