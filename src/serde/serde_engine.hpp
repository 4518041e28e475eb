// SerdeEngine: one buffer pool, and the encoders and decoders that write
// into its buffers and read into the value tree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "serde/buffer_pool.hpp"
#include "serde/json_value.hpp"
#include "serde/serde_format.hpp"

namespace quelm_serde {

class SerdeEngine {
public:
    SerdeEngine() : pool_(BufferPool::create()) {}

    PooledBuffer pool_acquire() { return pool_->acquire(); }
    // A class-0 buffer that must not outlive this engine (see
    // BufferPool::acquire_scoped).
    PooledBuffer pool_acquire_scoped() { return pool_->acquire_scoped(); }
    std::size_t pool_size() const { return pool_->pool_size(); }
    // The size of the last output that outgrew its pooled buffer, for a
    // caller that moves such outputs elsewhere (see ByteSpill) and sizes
    // the next one's room by it. The caller serialises its use.
    std::size_t& spill_hint() noexcept { return spill_hint_; }

    PooledBuffer serialize_msgpack(const JsonValue& value);
    // A message that does not fit the room left in the buffer is logged at
    // error level and the buffer comes back empty.
    PooledBuffer serialize_protobuf(const JsonValue& value);

    // No value when decoding fails; why is not kept, and nothing is logged.
    std::optional<JsonValue> deserialize(std::span<const std::uint8_t> bytes, SerdeFormat format) const;
    std::optional<JsonValue> deserialize_json(std::span<const std::uint8_t> bytes) const;
    std::optional<JsonValue> deserialize_msgpack(std::span<const std::uint8_t> bytes) const;
    std::optional<JsonValue> deserialize_protobuf(std::span<const std::uint8_t> bytes) const;

private:
    std::shared_ptr<BufferPool> pool_;
    std::size_t spill_hint_ = 0;
};

}  // namespace quelm_serde
