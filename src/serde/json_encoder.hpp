// Value tree -> compact JSON text.
#pragma once

#include "serde/buffer_pool.hpp"
#include "serde/json_value.hpp"

namespace quelm_serde {

// Appends the tree as JSON with no whitespace, keys in ascending order,
// doubles in their shortest form with a fraction or exponent. Cannot fail:
// the tree holds no value without a JSON form.
void encode_json(const JsonValue& value, ByteVector& out);

}  // namespace quelm_serde
