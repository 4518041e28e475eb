// NativeSerde: Python objects to JSON, MessagePack, CBOR or Protocol
// Buffers bytes and back, over one SerdeEngine and its buffer pool.
#pragma once

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

PyTypeObject* create_native_serde_type(PyObject* module);

}  // namespace quelm_binding
