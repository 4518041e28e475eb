// parse_format: the SerdeFormat a Python format name selects.
#pragma once

#include "binding/toolkit/py.hpp"
#include "serde/serde_format.hpp"

namespace quelm_binding {

// `name` is a str. Lower-cased with full Unicode rules, then matched by
// containment; never an error (unknown names select JSON). Throws
// PythonError only when lower-casing itself fails.
quelm_serde::SerdeFormat parse_format(PyObject* name);

}  // namespace quelm_binding
