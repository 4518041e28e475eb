#include "serde/msgpack_encoder.hpp"

#include <bit>
#include <cstring>

namespace quelm_serde {

namespace {

void put_be(ByteVector& out, std::uint64_t v, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_unsigned(ByteVector& out, std::uint64_t u) {
    if (u <= 0x7f) {
        out.push_back(static_cast<std::uint8_t>(u));
    } else if (u <= 0xff) {
        out.push_back(0xcc);
        put_be(out, u, 1);
    } else if (u <= 0xffff) {
        out.push_back(0xcd);
        put_be(out, u, 2);
    } else if (u <= 0xffffffff) {
        out.push_back(0xce);
        put_be(out, u, 4);
    } else {
        out.push_back(0xcf);
        put_be(out, u, 8);
    }
}

void put_signed(ByteVector& out, std::int64_t i) {
    const auto bits = static_cast<std::uint64_t>(i);
    if (i >= -32) {
        out.push_back(static_cast<std::uint8_t>(bits));  // negative fixint 0xe0..0xff
    } else if (i >= INT8_MIN) {
        out.push_back(0xd0);
        put_be(out, bits, 1);
    } else if (i >= INT16_MIN) {
        out.push_back(0xd1);
        put_be(out, bits, 2);
    } else if (i >= INT32_MIN) {
        out.push_back(0xd2);
        put_be(out, bits, 4);
    } else {
        out.push_back(0xd3);
        put_be(out, bits, 8);
    }
}

// fix form below `fix_limit`, then the 8-, 16- and 32-bit length forms whose
// markers are given (0 where the form does not exist).
void put_header(ByteVector& out, std::size_t n, std::uint8_t fix_base, std::size_t fix_limit, std::uint8_t m8,
                std::uint8_t m16, std::uint8_t m32) {
    if (n < fix_limit) {
        out.push_back(static_cast<std::uint8_t>(fix_base | n));
    } else if (m8 != 0 && n <= 0xff) {
        out.push_back(m8);
        put_be(out, n, 1);
    } else if (n <= 0xffff) {
        out.push_back(m16);
        put_be(out, n, 2);
    } else {
        out.push_back(m32);
        put_be(out, n, 4);
    }
}

void put_string(ByteVector& out, const std::string& s) {
    put_header(out, s.size(), 0xa0, 32, 0xd9, 0xda, 0xdb);
    out.insert(out.end(), s.begin(), s.end());
}

void put_value(const JsonValue& value, ByteVector& out) {
    switch (value.kind()) {
    case JsonKind::Null: out.push_back(0xc0); return;
    case JsonKind::Bool: out.push_back(value.as_bool() ? 0xc3 : 0xc2); return;
    case JsonKind::Number:
        switch (value.number_kind()) {
        case NumberKind::Unsigned: put_unsigned(out, value.as_u64()); return;
        case NumberKind::Signed: put_signed(out, value.as_i64()); return;
        case NumberKind::Double:
            out.push_back(0xcb);
            put_be(out, std::bit_cast<std::uint64_t>(value.as_double()), 8);
            return;
        }
        return;
    case JsonKind::String: put_string(out, value.as_string()); return;
    case JsonKind::Array:
        put_header(out, value.as_array().size(), 0x90, 16, 0, 0xdc, 0xdd);
        for (const JsonValue& item : value.as_array()) put_value(item, out);
        return;
    case JsonKind::Object:
        put_header(out, value.as_object().size(), 0x80, 16, 0, 0xde, 0xdf);
        for (const JsonMember& member : value.as_object()) {
            put_string(out, member.key);
            put_value(member.value, out);
        }
        return;
    }
}

}  // namespace

void encode_msgpack(const JsonValue& value, ByteVector& out) { put_value(value, out); }

}  // namespace quelm_serde
