// Compact JSON writer: no whitespace anywhere. Every value is followed by a
// comma; closing a container or finishing replaces the last one, so the
// writer needs no stack of "first element" flags.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>

#include "serde/buffer_pool.hpp"
#include "serde/byte_sink.hpp"
#include "serde/decimal_digits.hpp"
#include "serde/json_escape.hpp"
#include "serde/shortest_double.hpp"

namespace quelm_serde {

namespace detail {
// Writes s quoted and escaped at the cursor, then `trailer` unless it is 0.
void put_json_string(ByteCursor& out, std::string_view s, char trailer);
}  // namespace detail

// Appends s as a quoted JSON string: quotation mark and backslash escaped,
// \b \t \n \f \r for those controls, \u00XX for the other controls below
// U+0020; everything else (solidus and non-ASCII included) as it is.
void append_json_string(ByteVector& out, std::string_view s);

class JsonWriter {
public:
    explicit JsonWriter(ByteVector& out, ByteSpill* spill = nullptr) noexcept : out_(out, spill) {}

    void null() { out_.put("null,"); }
    void boolean(bool b) { out_.put(b ? std::string_view("true,") : std::string_view("false,")); }
    void unsigned_integer(std::uint64_t u) {
        char* start = reinterpret_cast<char*>(out_.ensure(22));
        const std::size_t n = detail::write_unsigned(u, start);
        start[n] = ',';
        out_.advance(n + 1);
    }
    void signed_integer(std::int64_t i) {
        char* start = reinterpret_cast<char*>(out_.ensure(22));
        const std::size_t n = detail::write_signed(i, start);
        start[n] = ',';
        out_.advance(n + 1);
    }
    // Digits already in JSON's number form (an integer beyond 64 bits).
    void raw_number(std::string_view digits) {
        out_.put(digits);
        out_.put(',');
    }
    // NaN and the infinities have no JSON form: null.
    void number(double d) {
        if (!std::isfinite(d)) return null();
        char* start = reinterpret_cast<char*>(out_.ensure(shortest_double_max_chars + 1));
        const std::size_t n = write_shortest_double(d, start);
        start[n] = ',';
        out_.advance(n + 1);
    }
    void string(std::string_view s) { put_string(s, ','); }
    // Bytes have no JSON form: an array of their values.
    void byte_string(std::span<const std::uint8_t> bytes);
    void begin_array(std::size_t) { out_.put('['); }
    void end_array() { close(']'); }
    void begin_map(std::size_t) { out_.put('{'); }
    void map_key(std::string_view key) { put_string(key, ':'); }
    void end_map() { close('}'); }
    // Drops the comma after the outermost value and trims the buffer.
    void finish() {
        if (out_.written() != 0 && out_.cursor()[-1] == ',') out_.rewind(1);
        out_.finish();
    }

private:
    // Text of up to sixteen bytes that needs no escape (most keys and
    // many values) is written here, inline; the rest by put_json_string.
    void put_string(std::string_view s, char trailer) {
        const std::size_t n = s.size();
        const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
        if (n <= 16) {
            std::uint8_t* o = out_.ensure(n + 16);
            bool clean;
            if (n >= 8) {
                // Two overlapping words.
                const auto head = detail::load<std::uint64_t>(p);
                const auto tail = detail::load<std::uint64_t>(p + n - 8);
                clean = (detail::escape_mask(head) | detail::escape_mask(tail)) == 0;
                if (clean) {
                    detail::store(o + 1, head);
                    detail::store(o + 1 + n - 8, tail);
                }
            } else {
                clean = detail::copy_short_clean(p, n, o + 1);
            }
            if (clean) {
                o[0] = '"';
                o[n + 1] = '"';
                o[n + 2] = static_cast<std::uint8_t>(trailer);
                out_.advance(n + 3);
                return;
            }
        }
        detail::put_json_string(out_, s, trailer);
    }

    void close(std::uint8_t bracket) {
        std::uint8_t* p = out_.ensure(2);
        if (p[-1] == ',') {
            p[-1] = bracket;
            p[0] = ',';
            out_.advance(1);
        } else {
            p[0] = bracket;
            p[1] = ',';
            out_.advance(2);
        }
    }

    detail::ByteCursor out_;
};

}  // namespace quelm_serde
