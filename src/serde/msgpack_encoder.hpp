// MessagePack writer for the value tree: always the most compact form,
// doubles always as float 64.
#pragma once

#include "serde/buffer_pool.hpp"
#include "serde/json_value.hpp"

namespace quelm_serde {

// Appends the encoding of `value` to `out`. Cannot fail on any tree.
void encode_msgpack(const JsonValue& value, ByteVector& out);

}  // namespace quelm_serde
