// CBOR reader into the value tree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "serde/cbor_reader.hpp"
#include "serde/json_value.hpp"

namespace quelm_serde {

// One data item from the start of `bytes`; what follows it is ignored.
// Integers of major types 0 and 1 and the bignum tags 2 and 3 become
// numbers when they fit the 64-bit ranges; floats of every width become
// doubles (null when not finite); null and undefined become null; text
// strings, arrays and maps of definite or indefinite length are kept, map
// keys must be text. No value for byte strings, any other tag, other
// simple values, text that is not UTF-8, or nesting past the limit.
std::optional<JsonValue> decode_cbor(std::span<const std::uint8_t> bytes);

}  // namespace quelm_serde
