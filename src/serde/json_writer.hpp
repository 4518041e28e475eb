// Compact JSON writer: no whitespace anywhere. Every value is followed by a
// comma; closing a container or finishing replaces the last one, so the
// writer needs no stack of "first element" flags.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>

#include "serde/buffer_pool.hpp"
#include "serde/byte_sink.hpp"
#include "serde/shortest_double.hpp"

namespace quelm_serde {

// Appends s as a quoted JSON string: quotation mark and backslash escaped,
// \b \t \n \f \r for those controls, \u00XX for the other controls below
// U+0020; everything else (solidus and non-ASCII included) as it is.
void append_json_string(ByteVector& out, std::string_view s);

class JsonWriter {
public:
    explicit JsonWriter(ByteVector& out) noexcept : out_(out) {}

    void null() { value_text("null,"); }
    void boolean(bool b) { value_text(b ? std::string_view("true,") : std::string_view("false,")); }
    void unsigned_integer(std::uint64_t u) { integer(u); }
    void signed_integer(std::int64_t i) { integer(i); }
    // NaN and the infinities have no JSON form: null.
    void number(double d) {
        if (!std::isfinite(d)) return null();
        const std::size_t at = out_.size();
        out_.resize(at + shortest_double_max_chars + 1);
        char* start = reinterpret_cast<char*>(out_.data() + at);
        const std::size_t n = write_shortest_double(d, start);
        start[n] = ',';
        out_.resize(at + n + 1);
    }
    void string(std::string_view s) {
        append_json_string(out_, s);
        detail::put_byte(out_, ',');
    }
    // Bytes have no JSON form: an array of their values.
    void byte_string(std::span<const std::uint8_t> bytes);
    void begin_array(std::size_t) { detail::put_byte(out_, '['); }
    void end_array() { close(']'); }
    void begin_map(std::size_t) { detail::put_byte(out_, '{'); }
    void map_key(std::string_view key) {
        append_json_string(out_, key);
        detail::put_byte(out_, ':');
    }
    void end_map() { close('}'); }
    // Drops the comma after the outermost value.
    void finish() {
        if (!out_.empty() && out_.back() == ',') out_.pop_back();
    }

private:
    void value_text(std::string_view text) { detail::put_text(out_, text); }

    template <class Int>
    void integer(Int v) {
        const std::size_t at = out_.size();
        out_.resize(at + 21);
        char* start = reinterpret_cast<char*>(out_.data() + at);
        char* end = std::to_chars(start, start + 20, v).ptr;
        *end = ',';
        out_.resize(at + static_cast<std::size_t>(end - start) + 1);
    }

    void close(std::uint8_t bracket) {
        if (out_.back() == ',') {
            out_.back() = bracket;
        } else {
            out_.push_back(bracket);
        }
        out_.push_back(',');
    }

    ByteVector& out_;
};

}  // namespace quelm_serde
