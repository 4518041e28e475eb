// MessagePack writer: each value in its most compact form. Doubles are
// always float 64. Used by the value-tree encoder and by the direct writer
// of Python objects, so both produce the same bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <string_view>

#include "serde/buffer_pool.hpp"
#include "serde/byte_sink.hpp"

namespace quelm_serde {

class MsgPackWriter {
public:
    explicit MsgPackWriter(ByteVector& out, ByteSpill* spill = nullptr) noexcept : out_(out, spill) {}

    void null() { out_.put(0xc0); }
    void boolean(bool b) { out_.put(b ? 0xc3 : 0xc2); }

    void unsigned_integer(std::uint64_t u) {
        if (u <= 0x7f) {
            out_.put(static_cast<std::uint8_t>(u));
        } else if (u <= 0xff) {
            out_.put_marked(0xcc, u, 1);
        } else if (u <= 0xffff) {
            out_.put_marked(0xcd, u, 2);
        } else if (u <= 0xffffffff) {
            out_.put_marked(0xce, u, 4);
        } else {
            out_.put_marked(0xcf, u, 8);
        }
    }

    void signed_integer(std::int64_t i) {
        if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
        const auto bits = static_cast<std::uint64_t>(i);
        if (i >= -32) {
            out_.put(static_cast<std::uint8_t>(bits));  // negative fixint 0xe0..0xff
        } else if (i >= INT8_MIN) {
            out_.put_marked(0xd0, bits, 1);
        } else if (i >= INT16_MIN) {
            out_.put_marked(0xd1, bits, 2);
        } else if (i >= INT32_MIN) {
            out_.put_marked(0xd2, bits, 4);
        } else {
            out_.put_marked(0xd3, bits, 8);
        }
    }

    void number(double d) { out_.put_marked(0xcb, std::bit_cast<std::uint64_t>(d), 8); }

    void string(std::string_view s) {
        header(s.size(), 0xa0, 32, 0xd9, 0xda, 0xdb);
        out_.put(s);
    }
    void byte_string(std::span<const std::uint8_t> bytes) {
        header(bytes.size(), 0, 0, 0xc4, 0xc5, 0xc6);
        out_.put(bytes.data(), bytes.size());
    }

    void begin_array(std::size_t count) { header(count, 0x90, 16, 0, 0xdc, 0xdd); }
    void end_array() {}
    void begin_map(std::size_t count) { header(count, 0x80, 16, 0, 0xde, 0xdf); }
    void map_key(std::string_view key) { string(key); }
    void end_map() {}
    void finish() { out_.finish(); }

private:
    // Fix form below `fix_limit` (none when 0), then the 8-, 16- and 32-bit
    // length forms whose markers are given (0 where the form does not exist).
    void header(std::size_t n, std::uint8_t fix_base, std::size_t fix_limit, std::uint8_t m8, std::uint8_t m16,
                std::uint8_t m32) {
        if (n < fix_limit) {
            out_.put(static_cast<std::uint8_t>(fix_base | n));
        } else if (m8 != 0 && n <= 0xff) {
            out_.put_marked(m8, n, 1);
        } else if (n <= 0xffff) {
            out_.put_marked(m16, n, 2);
        } else {
            out_.put_marked(m32, n, 4);
        }
    }

    detail::ByteCursor out_;
};

}  // namespace quelm_serde
