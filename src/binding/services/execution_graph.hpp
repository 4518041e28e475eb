// PyExecutionGraph: Python class over quelm_graph::ExecutionGraph.
#pragma once

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

PyTypeObject* create_execution_graph_type(PyObject* module);

}  // namespace quelm_binding
