// Bytes -> Python objects in one pass, for the formats whose readers take
// a builder (JSON from simdjson's document, MessagePack, CBOR): the same result
// as decoding into the value tree and converting that (see
// python_builder.hpp), without the tree.
#pragma once

#include <cstdint>
#include <span>

#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

enum class DirectDecode : std::uint8_t {
    Done,
    // Not decided here; the value-tree decoder decides (for JSON: texts
    // the document parser refuses, among them numbers beyond 64 bits,
    // which the tree reads as doubles).
    Undecided,
    // Refused by the format's rules.
    Refused,
};

// On Done, `out` holds the result. Throws PythonError.
DirectDecode json_to_python(std::span<const std::uint8_t> bytes, PyRef& out);
DirectDecode msgpack_to_python(std::span<const std::uint8_t> bytes, PyRef& out);
DirectDecode cbor_to_python(std::span<const std::uint8_t> bytes, PyRef& out);

}  // namespace quelm_binding
