// Hand-written: msgpack-cxx cannot be installed beside this project's Boost
// (the Debian package pins another Boost), and the value tree needs only
// the read side anyway.
#include "serde/msgpack_decoder.hpp"

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "serde/utf8.hpp"

namespace quelm_serde {

namespace {

class MsgpackReader {
public:
    explicit MsgpackReader(std::span<const std::uint8_t> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    // `depth` counts the arrays and maps already open around this value.
    bool read_value(JsonValue& out, std::size_t depth) {
        std::uint8_t marker;
        if (!take(marker)) return false;
        if (marker <= 0x7f) return set(out, JsonValue::from_u64(marker));
        if (marker >= 0xe0) return set(out, JsonValue::from_i64(static_cast<std::int8_t>(marker)));
        if ((marker & 0xf0) == 0x80) return read_map(out, marker & 0x0f, depth);
        if ((marker & 0xf0) == 0x90) return read_array(out, marker & 0x0f, depth);
        if ((marker & 0xe0) == 0xa0) return read_string(out, marker & 0x1f);
        std::uint64_t n;
        switch (marker) {
        case 0xc0: return set(out, JsonValue::null());
        case 0xc2: return set(out, JsonValue::boolean(false));
        case 0xc3: return set(out, JsonValue::boolean(true));
        case 0xca: {
            if (!take_be(n, 4)) return false;
            return set(out, JsonValue::from_double(std::bit_cast<float>(static_cast<std::uint32_t>(n))));
        }
        case 0xcb: {
            if (!take_be(n, 8)) return false;
            return set(out, JsonValue::from_double(std::bit_cast<double>(n)));
        }
        case 0xcc: return take_be(n, 1) && set(out, JsonValue::from_u64(n));
        case 0xcd: return take_be(n, 2) && set(out, JsonValue::from_u64(n));
        case 0xce: return take_be(n, 4) && set(out, JsonValue::from_u64(n));
        case 0xcf: return take_be(n, 8) && set(out, JsonValue::from_u64(n));
        case 0xd0: return take_be(n, 1) && set(out, JsonValue::from_i64(static_cast<std::int8_t>(n)));
        case 0xd1: return take_be(n, 2) && set(out, JsonValue::from_i64(static_cast<std::int16_t>(n)));
        case 0xd2: return take_be(n, 4) && set(out, JsonValue::from_i64(static_cast<std::int32_t>(n)));
        case 0xd3: return take_be(n, 8) && set(out, JsonValue::from_i64(static_cast<std::int64_t>(n)));
        case 0xd9: return take_be(n, 1) && read_string(out, n);
        case 0xda: return take_be(n, 2) && read_string(out, n);
        case 0xdb: return take_be(n, 4) && read_string(out, n);
        case 0xdc: return take_be(n, 2) && read_array(out, n, depth);
        case 0xdd: return take_be(n, 4) && read_array(out, n, depth);
        case 0xde: return take_be(n, 2) && read_map(out, n, depth);
        case 0xdf: return take_be(n, 4) && read_map(out, n, depth);
        // 0xc1 (never used), bin 8/16/32 (0xc4-0xc6), ext 8/16/32
        // (0xc7-0xc9) and fixext (0xd4-0xd8): nothing in the tree holds them.
        default: return false;
        }
    }

private:
    static bool set(JsonValue& out, JsonValue value) {
        out = std::move(value);
        return true;
    }

    bool take(std::uint8_t& byte) {
        if (at_ == end_) return false;
        byte = *at_++;
        return true;
    }

    bool take_be(std::uint64_t& n, std::size_t bytes) {
        if (static_cast<std::size_t>(end_ - at_) < bytes) return false;
        n = 0;
        for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | *at_++;
        return true;
    }

    bool take_string(std::string& out, std::uint64_t length) {
        if (static_cast<std::uint64_t>(end_ - at_) < length) return false;
        if (!is_valid_utf8(at_, length)) return false;
        out.assign(reinterpret_cast<const char*>(at_), length);
        at_ += length;
        return true;
    }

    bool read_string(JsonValue& out, std::uint64_t length) {
        std::string text;
        if (!take_string(text, length)) return false;
        out = JsonValue::string(std::move(text));
        return true;
    }

    // Each element takes at least one byte: a count larger than what is left
    // is refused before anything is reserved for it.
    bool read_array(JsonValue& out, std::uint64_t count, std::size_t depth) {
        if (depth == msgpack_max_nesting || count > remaining()) return false;
        JsonArray items;
        items.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            items.emplace_back();
            if (!read_value(items.back(), depth + 1)) return false;
        }
        out = JsonValue::array(std::move(items));
        return true;
    }

    bool read_map(JsonValue& out, std::uint64_t count, std::size_t depth) {
        if (depth == msgpack_max_nesting || count > remaining() / 2) return false;
        std::vector<JsonMember> members;
        members.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            members.emplace_back();
            if (!read_key(members.back().key)) return false;
            if (!read_value(members.back().value, depth + 1)) return false;
        }
        out = JsonValue::object(JsonObject::from_members(std::move(members)));
        return true;
    }

    bool read_key(std::string& key) {
        std::uint8_t marker;
        if (!take(marker)) return false;
        std::uint64_t length;
        if ((marker & 0xe0) == 0xa0) {
            length = marker & 0x1f;
        } else if (marker == 0xd9) {
            if (!take_be(length, 1)) return false;
        } else if (marker == 0xda) {
            if (!take_be(length, 2)) return false;
        } else if (marker == 0xdb) {
            if (!take_be(length, 4)) return false;
        } else {
            return false;
        }
        return take_string(key, length);
    }

    std::uint64_t remaining() const noexcept { return static_cast<std::uint64_t>(end_ - at_); }

    const std::uint8_t* at_;
    const std::uint8_t* end_;
};

}  // namespace

std::optional<JsonValue> decode_msgpack(std::span<const std::uint8_t> bytes) {
    MsgpackReader reader(bytes);
    JsonValue value;
    if (!reader.read_value(value, 0)) return std::nullopt;
    return value;
}

}  // namespace quelm_serde
