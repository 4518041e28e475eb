// CBOR writer: definite lengths, the shortest argument for every head, and
// each double in the smallest of half, single and double precision that
// gives back the identical 64-bit value.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "serde/buffer_pool.hpp"
#include "serde/byte_sink.hpp"

namespace quelm_serde {

// Writes the CBOR float for d (marker included) at `out`, which has room
// for 9 bytes; returns how many it takes: 3, 5 or 9.
std::size_t write_cbor_float(double d, std::uint8_t* out) noexcept;

class CborWriter {
public:
    explicit CborWriter(ByteVector& out, ByteSpill* spill = nullptr) noexcept : out_(out, spill) {}

    void null() { out_.put(0xf6); }
    void boolean(bool b) { out_.put(b ? 0xf5 : 0xf4); }
    void unsigned_integer(std::uint64_t u) { head(0, u); }
    void signed_integer(std::int64_t i) {
        // Major type 1 carries -1 - n.
        if (i < 0) return head(1, static_cast<std::uint64_t>(-(i + 1)));
        head(0, static_cast<std::uint64_t>(i));
    }
    void number(double d) {
        out_.advance(write_cbor_float(d, out_.ensure(9)));
    }
    void string(std::string_view s) {
        head(3, s.size());
        out_.put(s);
    }
    void byte_string(std::span<const std::uint8_t> bytes) {
        head(2, bytes.size());
        out_.put(bytes.data(), bytes.size());
    }
    // -1 - m: the negative integers down to -2**64.
    void negative_integer(std::uint64_t m) { head(1, m); }
    void tag(std::uint64_t t) { head(6, t); }
    void begin_array(std::size_t count) { head(4, count); }
    void end_array() {}
    void begin_map(std::size_t count) { head(5, count); }
    void map_key(std::string_view key) { string(key); }
    void end_map() {}
    void finish() { out_.finish(); }

private:
    void head(std::uint8_t major, std::uint64_t arg) {
        const auto type = static_cast<std::uint8_t>(major << 5);
        if (arg < 24) {
            out_.put(static_cast<std::uint8_t>(type | arg));
        } else if (arg <= 0xff) {
            out_.put_marked(type | 24, arg, 1);
        } else if (arg <= 0xffff) {
            out_.put_marked(type | 25, arg, 2);
        } else if (arg <= 0xffffffff) {
            out_.put_marked(type | 26, arg, 4);
        } else {
            out_.put_marked(type | 27, arg, 8);
        }
    }

    detail::ByteCursor out_;
};

}  // namespace quelm_serde
