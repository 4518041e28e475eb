// JSON reader into the value tree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "serde/json_value.hpp"
#include "serde/serde_format.hpp"

namespace quelm_serde {

// Most arrays and objects one text may nest.
inline constexpr std::size_t json_max_nesting = max_nesting;

// The whole input must be one JSON text (RFC 8259), then only whitespace.
// An integer becomes unsigned when >= 0 and signed when < 0 if it fits 64
// bits, else a double; a number with fraction or exponent is a double (one
// too large for a double is null). A repeated key keeps its last value.
std::optional<JsonValue> decode_json(std::span<const std::uint8_t> bytes);

// For readers that keep integers of any width (the Python binding): the
// text with every number the document parser refuses rewritten as one it
// takes, and the digits of each integer beyond 64 bits, by its index among
// the numbers of the rewritten text (a placeholder stands in its place).
// `changed` is false when no number needed rewriting.
struct WideNumbers {
    std::string text;
    bool changed = false;
    std::vector<std::pair<std::size_t, std::string>> integers;
};
WideNumbers rewrite_wide_numbers(std::span<const std::uint8_t> bytes);

}  // namespace quelm_serde
