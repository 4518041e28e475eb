// MessagePack reader into the value tree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "serde/decode_fault.hpp"
#include "serde/json_value.hpp"
#include "serde/msgpack_reader.hpp"

namespace quelm_serde {

// One value from the start of `bytes`; what follows it is ignored. No value
// when the input is cut short, holds bin or ext data (the tree cannot hold
// them), a str that is not UTF-8, a map key that is not a str, a marker
// that is never used, or nests deeper than the limit; `fault`, when given,
// then says what and where.
std::optional<JsonValue> decode_msgpack(std::span<const std::uint8_t> bytes, DecodeFault* fault = nullptr);

}  // namespace quelm_serde
