// Bytes -> Python objects in one pass, for the formats whose readers take
// a builder (JSON from simdjson's document, MessagePack, CBOR): the same
// result as decoding into the value tree and converting that (see
// python_builder.hpp), without the tree, and with what the tree cannot
// hold: bytes, and integers of any width.
#pragma once

#include <cstdint>
#include <span>

#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "serde/decode_fault.hpp"

namespace quelm_binding {

struct DirectDecode {
    // Empty when the input is refused; `fault` then says what and where.
    PyRef value;
    quelm_serde::DecodeFault fault;
};

// Throws PythonError.
DirectDecode json_to_python(std::span<const std::uint8_t> bytes);
DirectDecode msgpack_to_python(std::span<const std::uint8_t> bytes);
DirectDecode cbor_to_python(std::span<const std::uint8_t> bytes);

}  // namespace quelm_binding
