// MessagePack reader over any builder (see value_builder.hpp).
// Hand-written: msgpack-cxx cannot be installed beside this project's Boost
// (the Debian package pins another Boost), and only the read side with
// these rules is needed.
//
// One value is read from the start of the input; what follows is left.
// A bin value goes to the builder's bytes (which may refuse it). Refused:
// input cut short, ext values (an application's type code has no form
// here, and dropping it would change the value), the never-used marker
// 0xc1, a str that is not UTF-8, a map key that is not a str, nesting
// deeper than msgpack_max_nesting. fault() says what and where.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "serde/decode_fault.hpp"
#include "serde/serde_format.hpp"
#include "serde/utf8.hpp"

namespace quelm_serde {

// Most arrays and maps one value may nest.
inline constexpr std::size_t msgpack_max_nesting = max_nesting;

template <class Builder>
class MsgpackReader {
public:
    using Value = typename Builder::Value;

    MsgpackReader(std::span<const std::uint8_t> bytes, Builder& builder) noexcept
        : at_(bytes.data()), end_(bytes.data() + bytes.size()), b_(builder) {}

    std::optional<Value> read() {
        begin_ = at_;
        std::optional<Value> v = read_value(0);
        // Every refusal but a cut-short input names itself where it happens.
        if (!v) refuse(end_, "unexpected end of input");
        return v;
    }

    // Set once read() has refused its input.
    const DecodeFault& fault() const noexcept { return fault_; }

private:
    void refuse(const std::uint8_t* where, const char* what) noexcept {
        if (fault_set_) return;
        fault_set_ = true;
        fault_ = DecodeFault{what, static_cast<std::size_t>(where - begin_)};
    }

    // `depth` counts the arrays and maps already open around this value.
    std::optional<Value> read_value(std::size_t depth) {
        const std::uint8_t* start = at_;
        std::uint8_t marker;
        if (!take(marker)) return std::nullopt;
        if (marker <= 0x7f) return b_.from_u64(marker);
        if (marker >= 0xe0) return b_.from_i64(static_cast<std::int8_t>(marker));
        if ((marker & 0xf0) == 0x80) return read_map(marker & 0x0f, depth);
        if ((marker & 0xf0) == 0x90) return read_array(marker & 0x0f, depth);
        if ((marker & 0xe0) == 0xa0) return read_string(marker & 0x1f);
        std::uint64_t n;
        switch (marker) {
        case 0xc0: return b_.null();
        case 0xc2: return b_.boolean(false);
        case 0xc3: return b_.boolean(true);
        case 0xca:
            if (!take_be(n, 4)) return std::nullopt;
            return b_.from_double(std::bit_cast<float>(static_cast<std::uint32_t>(n)));
        case 0xcb:
            if (!take_be(n, 8)) return std::nullopt;
            return b_.from_double(std::bit_cast<double>(n));
        case 0xcc: return take_be(n, 1) ? std::optional<Value>(b_.from_u64(n)) : std::nullopt;
        case 0xcd: return take_be(n, 2) ? std::optional<Value>(b_.from_u64(n)) : std::nullopt;
        case 0xce: return take_be(n, 4) ? std::optional<Value>(b_.from_u64(n)) : std::nullopt;
        case 0xcf: return take_be(n, 8) ? std::optional<Value>(b_.from_u64(n)) : std::nullopt;
        case 0xd0: return take_be(n, 1) ? signed_value(static_cast<std::int8_t>(n)) : std::nullopt;
        case 0xd1: return take_be(n, 2) ? signed_value(static_cast<std::int16_t>(n)) : std::nullopt;
        case 0xd2: return take_be(n, 4) ? signed_value(static_cast<std::int32_t>(n)) : std::nullopt;
        case 0xd3: return take_be(n, 8) ? signed_value(static_cast<std::int64_t>(n)) : std::nullopt;
        case 0xd9: return take_be(n, 1) ? read_string(n) : std::nullopt;
        case 0xda: return take_be(n, 2) ? read_string(n) : std::nullopt;
        case 0xdb: return take_be(n, 4) ? read_string(n) : std::nullopt;
        case 0xdc: return take_be(n, 2) ? read_array(n, depth) : std::nullopt;
        case 0xdd: return take_be(n, 4) ? read_array(n, depth) : std::nullopt;
        case 0xde: return take_be(n, 2) ? read_map(n, depth) : std::nullopt;
        case 0xdf: return take_be(n, 4) ? read_map(n, depth) : std::nullopt;
        case 0xc4: return take_be(n, 1) ? read_bytes(n, start) : std::nullopt;
        case 0xc5: return take_be(n, 2) ? read_bytes(n, start) : std::nullopt;
        case 0xc6: return take_be(n, 4) ? read_bytes(n, start) : std::nullopt;
        case 0xc1: refuse(start, "invalid marker 0xc1"); return std::nullopt;
        // ext 8/16/32 (0xc7-0xc9) and fixext (0xd4-0xd8).
        default: refuse(start, "ext values are not supported"); return std::nullopt;
        }
    }

    std::optional<Value> read_bytes(std::uint64_t length, const std::uint8_t* start) {
        if (remaining() < length) return std::nullopt;
        std::optional<Value> v = b_.bytes(std::span<const std::uint8_t>(at_, length));
        if (!v) {
            refuse(start, "bin values are not supported here");
            return std::nullopt;
        }
        at_ += length;
        return v;
    }

    // A signed marker may carry a non-negative value: it is an integer >= 0.
    std::optional<Value> signed_value(std::int64_t v) {
        if (v >= 0) return b_.from_u64(static_cast<std::uint64_t>(v));
        return b_.from_i64(v);
    }

    bool take(std::uint8_t& byte) noexcept {
        if (at_ == end_) return false;
        byte = *at_++;
        return true;
    }

    bool take_be(std::uint64_t& n, std::size_t bytes) noexcept {
        if (static_cast<std::size_t>(end_ - at_) < bytes) return false;
        n = 0;
        for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | *at_++;
        return true;
    }

    // The UTF-8 text of `length` bytes, or nullopt.
    std::optional<std::string_view> take_text(std::uint64_t length) noexcept {
        if (remaining() < length) return std::nullopt;
        if (!is_valid_utf8(at_, length)) {
            refuse(at_, "invalid UTF-8 in a str");
            return std::nullopt;
        }
        const std::string_view text(reinterpret_cast<const char*>(at_), length);
        at_ += length;
        return text;
    }

    std::optional<Value> read_string(std::uint64_t length) {
        const std::optional<std::string_view> text = take_text(length);
        if (!text) return std::nullopt;
        return b_.string(*text);
    }

    // Each element takes at least one byte: a count larger than what is left
    // is refused before anything is reserved for it.
    std::optional<Value> read_array(std::uint64_t count, std::size_t depth) {
        if (depth == msgpack_max_nesting) return too_deep();
        if (count > remaining()) return cut_short();
        typename Builder::Array items = b_.begin_array(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            std::optional<Value> item = read_value(depth + 1);
            if (!item) return std::nullopt;
            b_.push(items, std::move(*item));
        }
        return b_.finish_array(std::move(items));
    }

    std::optional<Value> read_map(std::uint64_t count, std::size_t depth) {
        if (depth == msgpack_max_nesting) return too_deep();
        if (count > remaining() / 2) return cut_short();
        typename Builder::Map members = b_.begin_map(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::optional<std::string_view> key = read_key();
            if (!key) return std::nullopt;
            std::optional<Value> value = read_value(depth + 1);
            if (!value) return std::nullopt;
            b_.put(members, *key, std::move(*value));
        }
        return b_.finish_map(std::move(members));
    }

    // The marker is already taken: the fault points at it.
    std::optional<Value> too_deep() noexcept {
        refuse(at_ - 1, "nesting too deep");
        return std::nullopt;
    }

    // A count the rest of the input cannot hold: it ends too early.
    std::optional<Value> cut_short() noexcept {
        refuse(end_, "unexpected end of input");
        return std::nullopt;
    }

    std::optional<std::string_view> read_key() {
        const std::uint8_t* start = at_;
        std::uint8_t marker;
        if (!take(marker)) return std::nullopt;
        std::uint64_t length;
        if ((marker & 0xe0) == 0xa0) {
            length = marker & 0x1f;
        } else if (marker == 0xd9) {
            if (!take_be(length, 1)) return std::nullopt;
        } else if (marker == 0xda) {
            if (!take_be(length, 2)) return std::nullopt;
        } else if (marker == 0xdb) {
            if (!take_be(length, 4)) return std::nullopt;
        } else {
            refuse(start, "map key is not a str");
            return std::nullopt;
        }
        std::optional<std::string_view> key = take_text(length);
        return key;
    }

    std::uint64_t remaining() const noexcept { return static_cast<std::uint64_t>(end_ - at_); }

    const std::uint8_t* at_;
    const std::uint8_t* end_;
    const std::uint8_t* begin_ = nullptr;
    Builder& b_;
    DecodeFault fault_;
    bool fault_set_ = false;
};

}  // namespace quelm_serde
