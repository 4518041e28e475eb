/*
 * Checks decode_msgpack against a table of byte inputs, each paired with the tree it must give or
 * with no value when it must be refused, and then reads back what encode_msgpack writes. Integers
 * of every width become unsigned when 0 or more and signed below, floats of either width become
 * doubles and non-finite ones null, strings must be valid UTF-8, map keys must be strings, and bin
 * and ext markers are refused. Unlike the JSON reader, bytes after the first complete value are
 * ignored.
 */
#include "serde/msgpack_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "serde/msgpack_encoder.hpp"
#include "serde_test_util.hpp"

namespace {

using namespace serde_test;
using quelm_serde::decode_msgpack;
using quelm_serde::msgpack_max_nesting;

// Same shape as the JSON table row, but holding raw input bytes.
struct DecodeCase {
    const char* name;
    Bytes input;
    std::optional<JsonValue> expected;  // no value: decoding must fail
};

// `depth` fixarrays of one element each around a nil.
Bytes nested_arrays(std::size_t depth) {
    // Fills the vector with depth copies of the one-element fixarray byte in one step, then
    // appends the nil they wrap.
    Bytes out(depth, 0x91);
    out.push_back(0xc0);
    return out;
}

// `depth` one-entry fixmaps (key "k") around a nil.
Bytes nested_maps(std::size_t depth) {
    Bytes out;
    // Each pass appends a one-entry map header and its key "k"; after depth passes the final nil
    // fills the innermost value.
    for (std::size_t i = 0; i < depth; ++i) out.insert(out.end(), {0x81, 0xa1, 'k'});
    out.push_back(0xc0);
    return out;
}

// Unlike its JSON counterpart this wraps null depth times, so depth 0 gives null and depth 2 gives
// [[null]], matching nested_arrays.
JsonValue nested_array_value(std::size_t depth) {
    JsonValue value = null();
    for (std::size_t i = 0; i < depth; ++i) value = JsonValue::array(JsonArray{value});
    return value;
}

// Every acceptance rule of the reader, accepted and refused side by side.
TEST(msgpack_decoder_test, acceptance_rules) {
    // Headers claiming a 4G count or length with only a few bytes behind them must be refused
    // rather than trusted, and the not-compact and positive int rows show a value is classed by
    // its sign, not by the marker that carried it.
    const DecodeCase cases[] = {
        // Scalars and every integer marker: >= 0 unsigned, < 0 signed.
        {"nil", bytes({0xc0}), null()},
        {"false", bytes({0xc2}), boolean(false)},
        {"true", bytes({0xc3}), boolean(true)},
        {"positive fixint", bytes({0x7f}), u64(127)},
        {"negative fixint", bytes({0xe0}), i64(-32)},
        {"uint 8", bytes({0xcc, 0xc8}), u64(200)},
        {"uint 16", bytes({0xcd, 0x01, 0x00}), u64(256)},
        {"uint 32", bytes({0xce, 0x00, 0x01, 0x00, 0x00}), u64(65536)},
        {"uint 64 max", bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), u64(UINT64_MAX)},
        {"uint 16 holding 1 (not compact)", bytes({0xcd, 0x00, 0x01}), u64(1)},
        {"int 8 negative", bytes({0xd0, 0x80}), i64(-128)},
        {"int 8 positive is unsigned", bytes({0xd0, 0x05}), u64(5)},
        {"int 16", bytes({0xd1, 0xff, 0x38}), i64(-200)},
        {"int 32", bytes({0xd2, 0x80, 0x00, 0x00, 0x00}), i64(INT32_MIN)},
        {"int 64 min", bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}), i64(INT64_MIN)},
        {"int 64 positive is unsigned", bytes({0xd3, 0, 0, 0, 0, 0, 0, 0, 0x09}), u64(9)},
        {"float 64", bytes({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}), dbl(1.0)},
        {"float 32 becomes a double", bytes({0xca, 0x3f, 0xc0, 0x00, 0x00}), dbl(1.5)},
        {"float 32 nan is null", bytes({0xca, 0x7f, 0xc0, 0x00, 0x00}), null()},
        {"float 32 inf is null", bytes({0xca, 0x7f, 0x80, 0x00, 0x00}), null()},
        {"float 64 -inf is null", bytes({0xcb, 0xff, 0xf0, 0, 0, 0, 0, 0, 0}), null()},
        // Strings.
        {"fixstr", bytes({0xa2, 'h', 'i'}), str("hi")},
        {"str 8", bytes({0xd9, 0x01, 'x'}), str("x")},
        {"str 16", bytes({0xda, 0x00, 0x01, 'x'}), str("x")},
        {"str 32", bytes({0xdb, 0x00, 0x00, 0x00, 0x01, 'x'}), str("x")},
        {"str utf-8", bytes({0xa3, 0xe2, 0x82, 0xac}), str("\xe2\x82\xac")},
        {"str not utf-8", bytes({0xa1, 0xff}), std::nullopt},
        {"str overlong utf-8", bytes({0xa2, 0xc0, 0x80}), std::nullopt},
        {"str surrogate", bytes({0xa3, 0xed, 0xa0, 0x80}), std::nullopt},
        {"str above U+10FFFF", bytes({0xa4, 0xf4, 0x90, 0x80, 0x80}), std::nullopt},
        {"str cut utf-8 sequence", bytes({0xa2, 'a', 0xc3}), std::nullopt},
        // Containers.
        {"fixarray", bytes({0x92, 0x01, 0xc0}), arr({u64(1), null()})},
        {"array 16", bytes({0xdc, 0x00, 0x01, 0xc3}), arr({boolean(true)})},
        {"array 32", bytes({0xdd, 0x00, 0x00, 0x00, 0x01, 0xc2}), arr({boolean(false)})},
        {"fixmap", bytes({0x82, 0xa1, 'b', 0x01, 0xa1, 'a', 0x02}), obj({{"a", u64(2)}, {"b", u64(1)}})},
        {"map 16", bytes({0xde, 0x00, 0x01, 0xa1, 'k', 0xc0}), obj({{"k", null()}})},
        {"map 32", bytes({0xdf, 0x00, 0x00, 0x00, 0x01, 0xa1, 'k', 0xc0}), obj({{"k", null()}})},
        {"map key as str 8", bytes({0x81, 0xd9, 0x01, 'k', 0x07}), obj({{"k", u64(7)}})},
        {"repeated key keeps the last", bytes({0x82, 0xa1, 'k', 0x01, 0xa1, 'k', 0x02}), obj({{"k", u64(2)}})},
        {"map key int", bytes({0x81, 0x01, 0x02}), std::nullopt},
        {"map key nil", bytes({0x81, 0xc0, 0x02}), std::nullopt},
        {"map key array", bytes({0x81, 0x90, 0x02}), std::nullopt},
        {"map key not utf-8", bytes({0x81, 0xa1, 0xff, 0x02}), std::nullopt},
        // Bytes after the value are ignored.
        {"trailing bytes", bytes({0x01, 0x02, 0x03}), u64(1)},
        {"trailing garbage after array", bytes({0x91, 0xc0, 0xc1, 0xff}), arr({null()})},
        // Refused markers: nothing in the tree holds bin or ext.
        {"empty input", Bytes{}, std::nullopt},
        {"never used 0xc1", bytes({0xc1}), std::nullopt},
        {"bin 8", bytes({0xc4, 0x01, 0x00}), std::nullopt},
        {"bin 16", bytes({0xc5, 0x00, 0x01, 0x00}), std::nullopt},
        {"bin 32", bytes({0xc6, 0x00, 0x00, 0x00, 0x01, 0x00}), std::nullopt},
        {"ext 8", bytes({0xc7, 0x01, 0x05, 0x00}), std::nullopt},
        {"ext 16", bytes({0xc8, 0x00, 0x01, 0x05, 0x00}), std::nullopt},
        {"ext 32", bytes({0xc9, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00}), std::nullopt},
        {"fixext 1", bytes({0xd4, 0x05, 0x00}), std::nullopt},
        {"fixext 16", concat(bytes({0xd8, 0x05}), Bytes(16, 0)), std::nullopt},
        {"timestamp ext -1", bytes({0xd6, 0xff, 0, 0, 0, 0}), std::nullopt},
        {"bin inside an array", bytes({0x91, 0xc4, 0x00}), std::nullopt},
        {"bin as a map value", bytes({0x81, 0xa1, 'k', 0xc4, 0x00}), std::nullopt},
        // Cut short.
        {"uint 16 cut", bytes({0xcd, 0x01}), std::nullopt},
        {"uint 64 cut", bytes({0xcf, 0, 0, 0}), std::nullopt},
        {"float 64 cut", bytes({0xcb, 0x3f, 0xf0}), std::nullopt},
        {"fixstr cut", bytes({0xa3, 'a', 'b'}), std::nullopt},
        {"str 32 length cut", bytes({0xdb, 0x00, 0x00}), std::nullopt},
        {"array missing an item", bytes({0x92, 0x01}), std::nullopt},
        {"map missing a value", bytes({0x81, 0xa1, 'k'}), std::nullopt},
        {"array 32 claiming 4G items", bytes({0xdd, 0xff, 0xff, 0xff, 0xff, 0xc0}), std::nullopt},
        {"map 32 claiming 4G entries", bytes({0xdf, 0xff, 0xff, 0xff, 0xff, 0xa1, 'k', 0xc0}), std::nullopt},
        {"str 32 claiming 4G bytes", bytes({0xdb, 0xff, 0xff, 0xff, 0xff, 'x'}), std::nullopt},
        // Nesting: at most the limit of arrays and maps.
        {"arrays at the limit", nested_arrays(msgpack_max_nesting), nested_array_value(msgpack_max_nesting)},
        {"arrays past the limit", nested_arrays(msgpack_max_nesting + 1), std::nullopt},
        {"maps past the limit", nested_maps(msgpack_max_nesting + 1), std::nullopt},
    };
    for (const DecodeCase& c : cases) {
        // The trace shows at most 60 characters of the hex form, enough for the header bytes while
        // keeping the nesting rows short.
        SCOPED_TRACE(std::string(c.name) + ": " + hex(c.input).substr(0, 60));
        const std::optional<JsonValue> got = decode_msgpack(c.input);
        // Presence is asserted first, so when got holds a value so does expected and it may be
        // dereferenced.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
    // Maps at the limit decode to the expected depth.
    const std::optional<JsonValue> maps = decode_msgpack(nested_maps(msgpack_max_nesting));
    ASSERT_TRUE(maps.has_value());
    std::size_t depth = 0;
    // Follows key "k" inward counting maps; the innermost nil is not an Object, so the walk ends
    // there with one count per map.
    for (const JsonValue* at = &*maps; at->kind() == quelm_serde::JsonKind::Object; at = at->as_object().find("k")) {
        ++depth;
    }
    EXPECT_EQ(depth, msgpack_max_nesting);
}

// What the writer writes, the reader reads back unchanged, at every size
// boundary of the headers.
TEST(msgpack_decoder_test, round_trips_what_the_encoder_writes) {
    // 70 keys, key0 to key69, with values 0 to -69; i64(0) is held as unsigned, so the map mixes
    // both integer forms.
    JsonObject wide;
    for (int i = 0; i < 70; ++i) wide.insert("key" + std::to_string(i), i64(-i));
    // The values straddle points where a header must grow: 127 and 128, -1 and -33, strings of 300
    // and 70000 bytes, arrays of 17 and 70000 items, a map of 70 keys, and arrays nested to the
    // limit.
    const JsonValue values[] = {
        null(),
        obj({{"name", str("quelm")},
             {"numbers", arr({u64(0), u64(127), u64(128), u64(UINT64_MAX), i64(-1), i64(-33), i64(INT64_MIN),
                              dbl(3.25), dbl(-0.0), dbl(1e300)})},
             {"flags", arr({boolean(true), boolean(false), null()})},
             {"nested", obj({{"empty array", arr({})}, {"empty object", obj({})}})}}),
        str(std::string(300, 'y')),
        str(std::string(70000, 'z')),
        JsonValue::array(JsonArray(17, u64(1))),
        JsonValue::array(JsonArray(70000, boolean(true))),
        JsonValue::object(wide),
        nested_array_value(msgpack_max_nesting),
    };
    for (const JsonValue& value : values) {
        // out is declared inside the loop, so each decode sees only this value's encoding.
        quelm_serde::ByteVector out;
        quelm_serde::encode_msgpack(value, out);
        const std::optional<JsonValue> back = decode_msgpack(out);
        ASSERT_TRUE(back.has_value());
        // The tree read back must equal the input, and equality also compares each number's form,
        // so a number that changed form would fail here.
        EXPECT_EQ(*back, value);
    }
}

}  // namespace
