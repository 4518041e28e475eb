// JSON text -> value tree, with a description of the fault when it is
// refused (for callers that report it to a user).
#pragma once

#include <optional>
#include <span>
#include <string>

#include "serde/json_value.hpp"

namespace quelm_serde {

struct JsonParse {
    std::optional<JsonValue> value;
    // Set when value is empty: what is wrong, and where (line and column).
    std::string error;
};

// The same acceptance as decode_json.
JsonParse parse_json(std::span<const std::uint8_t> bytes);

}  // namespace quelm_serde
