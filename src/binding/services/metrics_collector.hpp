// MetricsCollector: Python view of a MetricsBuffer and of the process-wide
// counters.
#pragma once

#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "metrics/metrics.hpp"

namespace quelm_binding {

PyTypeObject* create_metrics_collector_type(PyObject* module);

// A collector over an existing buffer (the engine's `metrics` property).
PyRef wrap_metrics_buffer(const quelm_metrics::MetricsBuffer& buffer);

}  // namespace quelm_binding
