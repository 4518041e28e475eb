/*
 * Moves values between the tree and byte formats. Encoders take a buffer through pool_acquire, so
 * they reuse the engine's idle kept buffer before asking the pool, and Protocol Buffers output
 * first converts the tree to google.protobuf.Value. Decoders are const and pick a free decode
 * function by SerdeFormat.
 */
#include "serde/serde_engine.hpp"

#include "log/log.hpp"
#include "serde/cbor_decoder.hpp"
#include "serde/json_decoder.hpp"
#include "serde/msgpack_decoder.hpp"
#include "serde/msgpack_encoder.hpp"
#include "serde/protobuf_codec.hpp"

namespace quelm_serde {

namespace {
constexpr std::string_view log_target = "quelm_serde";
}  // namespace

// The MessagePack writer cannot fail on any tree, so there is nothing to log.
PooledBuffer SerdeEngine::serialize_msgpack(const JsonValue& value) {
    PooledBuffer buffer = pool_acquire();
    encode_msgpack(value, buffer.bytes());
    return buffer;
}

PooledBuffer SerdeEngine::serialize_protobuf(const JsonValue& value) {
    PooledBuffer buffer = pool_acquire();
    ByteVector& bytes = buffer.bytes();
    // The room is all the vector can still hold, so only a message too large for it fails.
    // append_proto then leaves the bytes as they were, and the error is only logged.
    const std::optional<std::string> error = append_proto(value_to_proto(value), bytes, bytes.max_size() - bytes.size());
    if (error) quelm_log::log(quelm_log::Level::error, log_target, "Protobuf serialization error: {}", *error);
    return buffer;
}

std::optional<JsonValue> SerdeEngine::deserialize(std::span<const std::uint8_t> bytes, SerdeFormat format) const {
    switch (format) {
    case SerdeFormat::MsgPack: return deserialize_msgpack(bytes);
    case SerdeFormat::Cbor: return decode_cbor(bytes);
    case SerdeFormat::Protobuf: return deserialize_protobuf(bytes);
    // Breaking here instead of returning lets a value outside the four named ones reach the JSON
    // decoder too.
    case SerdeFormat::Json: break;
    }
    return deserialize_json(bytes);
}

std::optional<JsonValue> SerdeEngine::deserialize_json(std::span<const std::uint8_t> bytes) const {
    return decode_json(bytes);
}

std::optional<JsonValue> SerdeEngine::deserialize_msgpack(std::span<const std::uint8_t> bytes) const {
    return decode_msgpack(bytes);
}

std::optional<JsonValue> SerdeEngine::deserialize_protobuf(std::span<const std::uint8_t> bytes) const {
    return decode_protobuf(bytes);
}

}  // namespace quelm_serde
