// Protocol Buffers for the value tree, through the well-known message
// google.protobuf.Value. Every number travels as a double: 5 comes back 5.0.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "serde/buffer_pool.hpp"
#include "serde/json_value.hpp"

namespace quelm_serde {

google::protobuf::Value value_to_proto(const JsonValue& value);
// A number that is NaN or infinite gives null, as does a message with no
// kind set.
JsonValue proto_to_value(const google::protobuf::Value& message);

// Appends the wire encoding of `message` (struct fields in ascending key
// order) when it needs at most `room` bytes. Otherwise `out` is left as it
// is and the reason is returned.
std::optional<std::string> append_proto(const google::protobuf::Value& message, ByteVector& out,
                                        std::size_t room);

// The whole input as one google.protobuf.Value under the standard rules
// (unknown fields skipped, the last oneof member wins, at most 100 nested
// messages); empty input is an empty message, that is null.
std::optional<JsonValue> decode_protobuf(std::span<const std::uint8_t> bytes);

}  // namespace quelm_serde
