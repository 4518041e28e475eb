// SerdeEngine: one buffer pool, and the encoders and decoders that write
// into its buffers and read into the value tree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "serde/buffer_pool.hpp"
#include "serde/json_value.hpp"
#include "serde/serde_format.hpp"

namespace quelm_serde {

class SerdeEngine {
public:
    SerdeEngine() : pool_(BufferPool::create()) {}

    // The kept buffer (see KeptLoan) when it is idle, else the pool's.
    PooledBuffer pool_acquire() {
        if (kept_ && !kept_lent_) {
            PooledBuffer buffer = std::move(*kept_);
            kept_.reset();
            return buffer;
        }
        return pool_->acquire();
    }
    // A class-0 buffer that must not outlive this engine (see
    // BufferPool::acquire_scoped).
    PooledBuffer pool_acquire_scoped() { return pool_->acquire_scoped(); }
    // The idle buffers: the pool's, and the kept one while not lent.
    std::size_t pool_size() const { return pool_->pool_size() + (kept_ && !kept_lent_ ? 1 : 0); }

    // A loan of the buffer this engine keeps for a caller that serialises
    // its use of the engine (the binding, under the GIL): after the first,
    // lent and given back without the pool's lock. A loan made while the
    // kept buffer is lent (a nested call) is a scoped loan from the pool.
    // The bytes are cleared when the loan ends.
    class KeptLoan {
    public:
        explicit KeptLoan(SerdeEngine& engine) : engine_(engine) {
            if (engine.kept_lent_) {
                nested_.emplace(engine.pool_->acquire_scoped());
                return;
            }
            if (!engine.kept_) engine.kept_.emplace(engine.pool_->acquire());
            engine.kept_lent_ = true;
        }
        ~KeptLoan() {
            if (nested_) return;
            engine_.kept_->bytes().clear();
            engine_.kept_lent_ = false;
        }
        KeptLoan(const KeptLoan&) = delete;
        KeptLoan& operator=(const KeptLoan&) = delete;

        ByteVector& bytes() noexcept { return nested_ ? nested_->bytes() : engine_.kept_->bytes(); }

    private:
        SerdeEngine& engine_;
        std::optional<PooledBuffer> nested_;
    };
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
    // Holds the pool alive itself (an ordinary loan), so pool_acquire can
    // hand it out.
    std::optional<PooledBuffer> kept_;
    bool kept_lent_ = false;
};

}  // namespace quelm_serde
