// JSON reader into the value tree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "serde/json_value.hpp"

namespace quelm_serde {

// Most arrays and objects one text may nest.
inline constexpr std::size_t json_max_nesting = 127;

// The whole input must be one JSON text (RFC 8259), then only whitespace.
// An integer becomes unsigned when >= 0 and signed when < 0 if it fits 64
// bits, else a double; a number with fraction or exponent is a double (one
// too large for a double is null). A repeated key keeps its last value.
std::optional<JsonValue> decode_json(std::span<const std::uint8_t> bytes);

}  // namespace quelm_serde
