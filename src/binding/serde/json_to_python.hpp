// JSON text -> Python objects in one walk over simdjson's document, with
// the same result as decoding into the value tree and converting that:
// dict entries in ascending key order (a repeated key keeps its last
// value), integers as int, other numbers as float, at most 127 nested
// arrays and objects.
#pragma once

#include <cstdint>
#include <span>

#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

enum class DirectDecode : std::uint8_t {
    Done,
    // Refused here; the value-tree decoder decides (it also reads
    // numbers beyond 64 bits, which the document parser refuses).
    Undecided,
    // Refused by rule (nesting too deep).
    Refused,
};

// On Done, `out` holds the result. Throws PythonError.
DirectDecode json_to_python(std::span<const std::uint8_t> bytes, PyRef& out);

}  // namespace quelm_binding
