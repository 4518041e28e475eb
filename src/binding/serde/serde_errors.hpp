// Raising NativeSerde's exceptions, the classes of quelm._serde_errors:
// UnsupportedTypeError (TypeError): a value the chosen format cannot carry.
// DeserializationError (ValueError): refused input, with msg, doc (the
// input bytes) and pos (the byte offset of the fault);
// JSONDeserializationError adds json.JSONDecodeError's lineno and colno.
#pragma once

#include <span>
#include <string_view>

#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "serde/decode_fault.hpp"

namespace quelm_binding {

// "<prefix>: <fault>" with the fault's position. `data` is the refused
// bytes object. `json` selects the JSONDecodeError-compatible class.
[[nodiscard]] PythonError raise_decode_error(std::string_view prefix, const quelm_serde::DecodeFault& fault,
                                             PyObject* data, bool json) noexcept;

[[nodiscard]] PythonError raise_unsupported_type(std::string_view message) noexcept;

}  // namespace quelm_binding
