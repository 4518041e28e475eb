// Python objects <-> the value tree: py_to_value feeds the Protocol
// Buffers writer, value_to_py builds every decoded result.
#pragma once

#include <string>

#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "serde/json_value.hpp"

namespace quelm_binding {

// The TypeError text for a dict key that is not a str.
std::string dict_key_message(PyObject* key);

// Throws PythonError with the conversion's exception pending (a non-str
// key's TypeError, a lone surrogate's UnicodeEncodeError, RecursionError
// past the nesting bound, or the internal fault of a dict changed under
// the walk).
quelm_serde::JsonValue py_to_value(PyObject* obj);

// A new object: dicts get their entries in the tree's ascending key order.
// Throws PythonError.
PyRef value_to_py(const quelm_serde::JsonValue& value);

}  // namespace quelm_binding
