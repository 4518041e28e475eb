/*
 * Checks encode_msgpack against hex written by hand. Each case builds a tree with the serde_test
 * builders, encodes it into a fresh ByteVector and compares the hex text. Scalars are checked at
 * each width boundary, and the length headers of strings, arrays and maps at the sizes where they
 * grow. Containers are checked for item order and sorted keys, and a last test shows that encoding
 * appends to the buffer instead of replacing it.
 */
#include "serde/msgpack_encoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "serde_test_util.hpp"

namespace {

using namespace serde_test;

// Encoding into an empty buffer means the hex holds only this value's bytes, as lowercase
// two-digit pairs separated by spaces.
std::string encoded(const JsonValue& value) {
    quelm_serde::ByteVector out;
    quelm_serde::encode_msgpack(value, out);
    return hex(out);
}

// Header bytes, then `n` filler elements.
JsonValue array_of(std::size_t n) { return JsonValue::array(JsonArray(n, null())); }

// One table row: name shows through SCOPED_TRACE when a row fails, and expected is the hex text
// compared with encoded(value).
struct EncodeCase {
    const char* name;
    JsonValue value;
    const char* expected;
};

// Expected bytes written by hand from the MessagePack format: the most
// compact form at every boundary.
TEST(msgpack_encoder_test, scalars_take_the_most_compact_form) {
    // Worked boundaries: 127 fits a positive fixint (7f), but 128 needs the uint 8 tag cc plus one
    // byte. -32 is the last negative fixint (e0), so -33 takes int 8 as d0 df, where df is 256 -
    // 33. Doubles stay 8 bytes (cb) even when they are exact in fewer. String lengths count bytes,
    // so the two-byte é gets a2.
    const EncodeCase cases[] = {
        {"nil", null(), "c0"},
        {"false", boolean(false), "c2"},
        {"true", boolean(true), "c3"},
        {"0", u64(0), "00"},
        {"1", u64(1), "01"},
        {"127", u64(127), "7f"},
        {"128", u64(128), "cc 80"},
        {"200", u64(200), "cc c8"},
        {"255", u64(255), "cc ff"},
        {"256", u64(256), "cd 01 00"},
        {"65535", u64(65535), "cd ff ff"},
        {"65536", u64(65536), "ce 00 01 00 00"},
        {"2^32-1", u64(0xffffffffu), "ce ff ff ff ff"},
        {"2^32", u64(0x100000000u), "cf 00 00 00 01 00 00 00 00"},
        {"u64 max", u64(UINT64_MAX), "cf ff ff ff ff ff ff ff ff"},
        {"-1", i64(-1), "ff"},
        {"-32", i64(-32), "e0"},
        {"-33", i64(-33), "d0 df"},
        {"-128", i64(-128), "d0 80"},
        {"-129", i64(-129), "d1 ff 7f"},
        {"-200", i64(-200), "d1 ff 38"},
        {"-32768", i64(-32768), "d1 80 00"},
        {"-32769", i64(-32769), "d2 ff ff 7f ff"},
        {"i32 min", i64(INT32_MIN), "d2 80 00 00 00"},
        {"i32 min - 1", i64(static_cast<std::int64_t>(INT32_MIN) - 1), "d3 ff ff ff ff 7f ff ff ff"},
        {"i64 min", i64(INT64_MIN), "d3 80 00 00 00 00 00 00 00"},
        {"1.0", dbl(1.0), "cb 3f f0 00 00 00 00 00 00"},
        {"0.5 stays float 64", dbl(0.5), "cb 3f e0 00 00 00 00 00 00"},
        {"-0.0", dbl(-0.0), "cb 80 00 00 00 00 00 00 00"},
        {"empty string", str(""), "a0"},
        {"a", str("a"), "a1 61"},
        {"utf-8 counts bytes", str("\xc3\xa9"), "a2 c3 a9"},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encoded(c.value), c.expected);
    }
}

// length is the payload size to build, and header is the expected hex of the bytes before the
// payload.
struct HeaderCase {
    const char* name;
    std::size_t length;
    const char* header;
};

// Only the header is compared; the payload follows it unchanged.
TEST(msgpack_encoder_test, length_headers_switch_at_their_bounds) {
    // fixstr stores the length in the tag (0xa0 | 31 = bf) up to 31 bytes. After that, str 8, 16
    // and 32 carry a big-endian length.
    const HeaderCase strings[] = {
        {"fixstr 31", 31, "bf"},       {"str 8 from 32", 32, "d9 20"},   {"str 8 255", 255, "d9 ff"},
        {"str 16 from 256", 256, "da 01 00"}, {"str 16 65535", 65535, "da ff ff"},
        {"str 32 from 65536", 65536, "db 00 01 00 00"},
    };
    for (const HeaderCase& c : strings) {
        SCOPED_TRACE(c.name);
        quelm_serde::ByteVector out;
        quelm_serde::encode_msgpack(str(std::string(c.length, 'x')), out);
        const std::string header = c.header;
        // A hex string of k bytes has 3k - 1 characters, so (size + 1) / 3 gives k. For example,
        // "d9 20" has 5 characters, which gives 2 header bytes.
        const std::size_t header_bytes = (header.size() + 1) / 3;
        // The total size proves the payload follows the header with nothing added, since each 'x'
        // is one byte.
        ASSERT_EQ(out.size(), header_bytes + c.length);
        EXPECT_EQ(hex(std::span(out).first(header_bytes)), header);
    }
    // Arrays have no 8-bit length form: fixarray covers 0 to 15, and array 16 starts at 16
    // elements.
    const HeaderCase arrays[] = {
        {"fixarray 0", 0, "90"}, {"fixarray 15", 15, "9f"}, {"array 16 from 16", 16, "dc 00 10"},
        {"array 16 65535", 65535, "dc ff ff"}, {"array 32 from 65536", 65536, "dd 00 01 00 00"},
    };
    for (const HeaderCase& c : arrays) {
        SCOPED_TRACE(c.name);
        quelm_serde::ByteVector out;
        quelm_serde::encode_msgpack(array_of(c.length), out);
        const std::string header = c.header;
        const std::size_t header_bytes = (header.size() + 1) / 3;
        // Each null filler encodes as the single byte c0, so the payload size equals the element
        // count.
        ASSERT_EQ(out.size(), header_bytes + c.length);
        EXPECT_EQ(hex(std::span(out).first(header_bytes)), header);
    }
    const HeaderCase maps[] = {
        {"fixmap 0", 0, "80"}, {"fixmap 15", 15, "8f"}, {"map 16 from 16", 16, "de 00 10"},
        {"map 32 from 65536", 65536, "df 00 01 00 00"},
    };
    for (const HeaderCase& c : maps) {
        SCOPED_TRACE(c.name);
        std::vector<quelm_serde::JsonMember> members;
        // Keys are the decimal text of distinct indices, so no two collide and the map's size is
        // c.length.
        for (std::size_t i = 0; i < c.length; ++i) members.push_back({std::to_string(i), null()});
        quelm_serde::ByteVector out;
        quelm_serde::encode_msgpack(JsonValue::object(JsonObject::from_members(std::move(members))), out);
        const std::string header = c.header;
        // Only the header is compared here, because the keys vary in length and no total size is
        // checked.
        EXPECT_EQ(hex(std::span(out).first((header.size() + 1) / 3)), header);
    }
}

// Worked bytes for the first case: 82 is a fixmap of two, a1 61 is key "a" and 02 is its value;
// "a" comes first although it was inserted second. In the nested case, 92 is an array of two, ff
// is -1 and 80 is an empty map.
TEST(msgpack_encoder_test, containers_write_their_items_in_order_and_keys_sorted) {
    const EncodeCase cases[] = {
        {"keys sorted, not inserted order", obj({{"b", u64(1)}, {"a", u64(2)}}), "82 a1 61 02 a1 62 01"},
        {"array in order", arr({u64(3), str("x"), null(), boolean(true)}), "94 03 a1 78 c0 c3"},
        {"nested", obj({{"k", arr({i64(-1), obj({})})}}), "81 a1 6b 92 ff 80"},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encoded(c.value), c.expected);
    }
}

// The two bytes already in the buffer stay, and 5 follows as the positive fixint 05.
TEST(msgpack_encoder_test, appends_to_what_the_buffer_holds) {
    quelm_serde::ByteVector out = {0x01, 0x02};
    quelm_serde::encode_msgpack(u64(5), out);
    EXPECT_EQ(hex(out), "01 02 05");
}

}  // namespace
