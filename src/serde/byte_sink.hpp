// ByteCursor: the writers' way into an output buffer. It writes through a
// raw pointer into the vector's room, grown in steps, so a write is a
// bounds check and a store. The vector's size is trimmed to what was
// written by finish() or on destruction.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "serde/buffer_pool.hpp"

namespace quelm_serde {

// Storage a writer moves to once its output outgrows the vector's room,
// so that a large output is written where its reader wants it (the
// binding's bytes object) instead of being grown there and copied out.
class ByteSpill {
public:
    // Room for at least `size` bytes that starts with the `used` bytes at
    // `from` (the vector's, on the first call; its own after, which it
    // keeps when it grows). Returns the start; `capacity` gets the room.
    // Throws when it cannot (the caller's error, or std::bad_alloc).
    virtual std::uint8_t* grow(const std::uint8_t* from, std::size_t used, std::size_t size,
                               std::size_t& capacity) = 0;
    // The output is complete: `used` bytes.
    virtual void finish(std::size_t used) noexcept = 0;

protected:
    ~ByteSpill() = default;
};

}  // namespace quelm_serde

namespace quelm_serde::detail {

class ByteCursor {
public:
    explicit ByteCursor(ByteVector& out, ByteSpill* spill = nullptr) noexcept
        : out_(out), spill_(spill), base_(out.data()), cur_(out.data() + out.size()), end_(cur_) {}
    ByteCursor(const ByteCursor&) = delete;
    ByteCursor& operator=(const ByteCursor&) = delete;
    ~ByteCursor() { finish(); }

    // Room for n more bytes at cursor().
    std::uint8_t* ensure(std::size_t n) {
        if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
        return cur_;
    }
    std::uint8_t* cursor() noexcept { return cur_; }
    // The end of the room made so far (what ensure() has promised).
    std::uint8_t* limit() noexcept { return end_; }
    void advance(std::size_t n) noexcept { cur_ += n; }
    void rewind(std::size_t n) noexcept { cur_ -= n; }
    std::size_t written() const noexcept { return static_cast<std::size_t>(cur_ - base_); }

    void put(std::uint8_t b) {
        ensure(1);
        *cur_++ = b;
    }
    void put(const void* data, std::size_t size) {
        ensure(size);
        copy_bytes(cur_, static_cast<const std::uint8_t*>(data), size);
        cur_ += size;
    }
    void put(std::string_view text) { put(text.data(), text.size()); }

    // A marker byte followed by `count` big-endian bytes of v.
    void put_marked(std::uint8_t marker, std::uint64_t v, int count) {
        std::uint8_t* p = ensure(9);
        p[0] = marker;
        switch (count) {
        case 1: p[1] = static_cast<std::uint8_t>(v); break;
        case 2: store(p + 1, __builtin_bswap16(static_cast<std::uint16_t>(v))); break;
        case 4: store(p + 1, __builtin_bswap32(static_cast<std::uint32_t>(v))); break;
        default: store(p + 1, __builtin_bswap64(v)); break;
        }
        cur_ += 1 + count;
    }

    // The vector's size becomes what was written, or, once the output has
    // moved to the spill, zero (the spill is told the size).
    void finish() {
        if (spilled_) return finish_spilled();
        out_.resize(written());
    }

private:
    template <class T>
    static void store(std::uint8_t* p, T v) noexcept {
        std::memcpy(p, &v, sizeof v);
    }

    template <class T>
    static void copy_pair(std::uint8_t* to, const std::uint8_t* from, std::size_t n) noexcept {
        T head, tail;
        std::memcpy(&head, from, sizeof(T));
        std::memcpy(&tail, from + n - sizeof(T), sizeof(T));
        std::memcpy(to, &head, sizeof(T));
        std::memcpy(to + n - sizeof(T), &tail, sizeof(T));
    }

    // Short copies (keys, small strings) as two overlapping fixed-size
    // moves, which the compiler keeps inline; longer ones through memcpy.
    static void copy_bytes(std::uint8_t* to, const std::uint8_t* from, std::size_t n) noexcept {
        if (n >= 8 && n <= 16) return copy_pair<std::uint64_t>(to, from, n);
        if (n >= 4 && n < 8) return copy_pair<std::uint32_t>(to, from, n);
        if (n > 16) {
            std::memcpy(to, from, n);
            return;
        }
        if (n >= 2) return copy_pair<std::uint16_t>(to, from, n);
        if (n == 1) *to = *from;
    }

    void grow(std::size_t n) {
        const std::size_t used = written();
        // The whole capacity at first (resizing costs nothing: the bytes
        // stay uninitialised), then about half again.
        const std::size_t size = std::max(used + n, std::max(out_.capacity(), used + used / 2 + 256));
        // Past the vector's capacity the output moves to the spill, where
        // there is one, instead of growing the vector.
        if (spill_ != nullptr && (spilled_ || size > out_.capacity())) return spill(used, size);
        out_.resize(size);
        base_ = out_.data();
        cur_ = base_ + used;
        end_ = base_ + size;
    }

    // The spill's paths, out of line: the common writes stay small.
    [[gnu::noinline]] void finish_spilled() noexcept {
        spill_->finish(written());
        out_.clear();
    }

    [[gnu::noinline]] void spill(std::size_t used, std::size_t size) {
        std::size_t room = size;
        base_ = spill_->grow(base_, used, size, room);
        spilled_ = true;
        cur_ = base_ + used;
        end_ = base_ + room;
    }

    ByteVector& out_;
    ByteSpill* spill_;
    bool spilled_ = false;
    std::uint8_t* base_;
    std::uint8_t* cur_;
    std::uint8_t* end_;
};

}  // namespace quelm_serde::detail
