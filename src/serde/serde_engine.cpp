#include "serde/serde_engine.hpp"

#include "serde/json_decoder.hpp"
#include "serde/msgpack_decoder.hpp"
#include "serde/msgpack_encoder.hpp"

namespace quelm_serde {

PooledBuffer SerdeEngine::serialize_msgpack(const JsonValue& value) {
    PooledBuffer buffer = pool_acquire();
    encode_msgpack(value, buffer.bytes());
    return buffer;
}

std::optional<JsonValue> SerdeEngine::deserialize_json(std::span<const std::uint8_t> bytes) const {
    return decode_json(bytes);
}

std::optional<JsonValue> SerdeEngine::deserialize_msgpack(std::span<const std::uint8_t> bytes) const {
    return decode_msgpack(bytes);
}

}  // namespace quelm_serde
