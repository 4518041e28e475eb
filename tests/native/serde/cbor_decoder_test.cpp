/*
 * Runs decode_cbor over a table of hand-written CBOR inputs, each paired with the value it must
 * decode to or with no value when it must be refused. The helpers build arrays and maps nested to
 * a chosen depth, so the nesting bound cbor_max_nesting is probed exactly at the limit and one
 * past it. Each case compares presence first and only then the value. Maps at the limit have no
 * ready-made expected value, so a final check walks the decoded chain and counts its levels
 * instead.
 */
#include "serde/cbor_decoder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "serde_test_util.hpp"

namespace {

using namespace serde_test;
using quelm_serde::cbor_max_nesting;
using quelm_serde::decode_cbor;

// One table row: the name and a hex prefix of the input appear in the failure trace, and an empty
// expected means the decoder must return no value at all.
struct DecodeCase {
    const char* name;
    Bytes input;
    std::optional<JsonValue> expected;  // no value: decoding must fail
};

// `depth` one-item arrays around the integer 1, definite (0x81) or
// indefinite (0x9f ... 0xff).
Bytes nested_arrays(std::size_t depth, bool definite) {
    // Example: depth 2 definite gives 81 81 01; depth 2 indefinite gives 9f 9f 01 ff ff, where the
    // trailing breaks come after the item below.
    Bytes out(depth, definite ? 0x81 : 0x9f);
    out.push_back(0x01);
    // One break per opened array, added after the innermost item, so each break closes the array
    // opened last; definite arrays need none because their count already ends them.
    if (!definite) out.insert(out.end(), depth, 0xff);
    return out;
}

// Each level is a one-entry map (0xa1) whose key is the one-byte text "k" (0x61 'k'), so depth 2
// gives a1 61 6b a1 61 6b 01, which is {"k":{"k":1}}.
Bytes nested_maps(std::size_t depth) {
    Bytes out;
    for (std::size_t i = 0; i < depth; ++i) out.insert(out.end(), {0xa1, 0x61, 'k'});
    out.push_back(0x01);
    return out;
}

// Wraps the integer 1 in a one-element array depth times, so depth 0 gives a bare 1. The same
// value serves both definite and indefinite input, since the decoded tree does not record how a
// length was written.
JsonValue nested_array_value(std::size_t depth) {
    JsonValue value = u64(1);
    for (std::size_t i = 0; i < depth; ++i) value = JsonValue::array(JsonArray{value});
    return value;
}

// Eight of these after 0x1b make the largest 64-bit argument, so 0x1b followed by ff(8) decodes to
// UINT64_MAX.
Bytes ff(std::size_t n) { return Bytes(n, 0xff); }

// Every acceptance rule of the reader, accepted and refused side by side.
// Bytes are written by hand from RFC 8949 (most from its Appendix A).
TEST(cbor_decoder_test, acceptance_rules) {
    // Rows do not depend on each other, so their order only groups them for reading. The "claiming
    // 2^64-1" rows give a huge count but too few items, and they must fail as cut-short input, not
    // by attempting a reservation of that size.
    const DecodeCase cases[] = {
        // Major type 0: unsigned.
        {"0", bytes({0x00}), u64(0)},
        {"23", bytes({0x17}), u64(23)},
        {"24", bytes({0x18, 0x18}), u64(24)},
        {"1000", bytes({0x19, 0x03, 0xe8}), u64(1000)},
        {"1000000", bytes({0x1a, 0x00, 0x0f, 0x42, 0x40}), u64(1000000)},
        {"1000000000000", bytes({0x1b, 0x00, 0x00, 0x00, 0xe8, 0xd4, 0xa5, 0x10, 0x00}), u64(1000000000000)},
        {"u64 max", concat(bytes({0x1b}), ff(8)), u64(UINT64_MAX)},
        {"reserved additional info", bytes({0x1c}), std::nullopt},
        {"indefinite integer", bytes({0x1f}), std::nullopt},
        // Major type 1: negative, -1 - n.
        {"-1", bytes({0x20}), i64(-1)},
        {"-10", bytes({0x29}), i64(-10)},
        {"-100", bytes({0x38, 0x63}), i64(-100)},
        {"-1000", bytes({0x39, 0x03, 0xe7}), i64(-1000)},
        {"i64 min", bytes({0x3b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), i64(INT64_MIN)},
        {"below i64 min", bytes({0x3b, 0x80, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
        {"-2^64", concat(bytes({0x3b}), ff(8)), std::nullopt},
        // Bignums: numbers when they fit the 64-bit ranges.
        {"bignum u64 max", concat(bytes({0xc2, 0x48}), ff(8)), u64(UINT64_MAX)},
        {"bignum with leading zeros", concat(bytes({0xc2, 0x4a, 0x00, 0x00}), ff(8)), u64(UINT64_MAX)},
        {"bignum empty is zero", bytes({0xc2, 0x40}), u64(0)},
        {"bignum 2^64", concat(bytes({0xc2, 0x49, 0x01}), Bytes(8, 0)), std::nullopt},
        {"negative bignum -1", bytes({0xc3, 0x41, 0x00}), i64(-1)},
        {"negative bignum i64 min", bytes({0xc3, 0x48, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), i64(INT64_MIN)},
        {"negative bignum below i64 min", bytes({0xc3, 0x48, 0x80, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
        {"bignum tag on an integer", bytes({0xc2, 0x01}), std::nullopt},
        {"bignum tag on text", bytes({0xc2, 0x61, 'a'}), std::nullopt},
        {"bignum tag on indefinite bytes", bytes({0xc2, 0x5f, 0x41, 0x01, 0xff}), std::nullopt},
        {"bignum tag twice", bytes({0xc2, 0xc2, 0x41, 0x01}), std::nullopt},
        {"bignum tag with nothing after", bytes({0xc2}), std::nullopt},
        {"bignum inside an array", bytes({0x82, 0xc2, 0x41, 0x05, 0x01}), arr({u64(5), u64(1)})},
        // Every other tag fails.
        {"date-time tag", concat(bytes({0xc0, 0x74}), bytes_of("2013-03-21T20:04:00Z")), std::nullopt},
        {"epoch tag", bytes({0xc1, 0x1a, 0x51, 0x4b, 0x67, 0xb0}), std::nullopt},
        {"uri tag", bytes({0xd8, 0x20, 0x61, 'a'}), std::nullopt},
        {"self-described cbor tag", bytes({0xd9, 0xd9, 0xf7, 0x01}), std::nullopt},
        // Floats of every width become doubles; not finite is null.
        {"half 0.0", bytes({0xf9, 0x00, 0x00}), dbl(0.0)},
        {"half -0.0", bytes({0xf9, 0x80, 0x00}), dbl(-0.0)},
        {"half 1.0", bytes({0xf9, 0x3c, 0x00}), dbl(1.0)},
        {"half 1.5", bytes({0xf9, 0x3e, 0x00}), dbl(1.5)},
        {"half subnormal", bytes({0xf9, 0x00, 0x01}), dbl(5.960464477539063e-8)},
        {"single 100000.0", bytes({0xfa, 0x47, 0xc3, 0x50, 0x00}), dbl(100000.0)},
        {"double 1.1", bytes({0xfb, 0x3f, 0xf1, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a}), dbl(1.1)},
        {"half inf", bytes({0xf9, 0x7c, 0x00}), null()},
        {"half nan", bytes({0xf9, 0x7e, 0x00}), null()},
        {"single -inf", bytes({0xfa, 0xff, 0x80, 0x00, 0x00}), null()},
        {"double nan", bytes({0xfb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0}), null()},
        // Simple values: only false, true, null and undefined.
        {"false", bytes({0xf4}), boolean(false)},
        {"true", bytes({0xf5}), boolean(true)},
        {"null", bytes({0xf6}), null()},
        {"undefined is null", bytes({0xf7}), null()},
        {"simple 16", bytes({0xf0}), std::nullopt},
        {"simple 255", bytes({0xf8, 0xff}), std::nullopt},
        // Byte strings cannot be held.
        {"empty bytes", bytes({0x40}), std::nullopt},
        {"bytes", bytes({0x44, 0x01, 0x02, 0x03, 0x04}), std::nullopt},
        {"indefinite bytes", bytes({0x5f, 0x42, 0x01, 0x02, 0xff}), std::nullopt},
        {"bytes inside an array", bytes({0x81, 0x41, 0x00}), std::nullopt},
        // Text strings, definite and indefinite.
        {"empty text", bytes({0x60}), str("")},
        {"text", bytes({0x64, 'I', 'E', 'T', 'F'}), str("IETF")},
        {"text utf-8", bytes({0x63, 0xe6, 0xb0, 0xb4}), str("\xe6\xb0\xb4")},
        {"indefinite text", concat(concat(bytes({0x7f, 0x65}), bytes_of("strea")), concat(bytes({0x64}), bytes_of("ming\xff"))),
         str("streaming")},
        {"indefinite text empty", bytes({0x7f, 0xff}), str("")},
        {"text not utf-8", bytes({0x61, 0xff}), std::nullopt},
        {"text chunk not utf-8", bytes({0x7f, 0x61, 0xff, 0xff}), std::nullopt},
        {"bytes chunk in text", bytes({0x7f, 0x41, 'a', 0xff}), std::nullopt},
        {"integer chunk in text", bytes({0x7f, 0x01, 0xff}), std::nullopt},
        {"nested indefinite text", bytes({0x7f, 0x7f, 0xff, 0xff}), std::nullopt},
        {"array chunk in text", bytes({0x7f, 0x80, 0xff}), std::nullopt},
        // Arrays and maps, definite and indefinite; map keys must be text.
        {"empty array", bytes({0x80}), arr({})},
        {"array", bytes({0x83, 0x01, 0x02, 0x03}), arr({u64(1), u64(2), u64(3)})},
        {"indefinite array empty", bytes({0x9f, 0xff}), arr({})},
        {"mixed nesting", bytes({0x9f, 0x01, 0x82, 0x02, 0x03, 0x9f, 0x04, 0x05, 0xff, 0xff}),
         arr({u64(1), arr({u64(2), u64(3)}), arr({u64(4), u64(5)})})},
        {"empty map", bytes({0xa0}), obj({})},
        {"map", bytes({0xa2, 0x61, 'a', 0x01, 0x61, 'b', 0x82, 0x02, 0x03}),
         obj({{"a", u64(1)}, {"b", arr({u64(2), u64(3)})}})},
        {"indefinite map", bytes({0xbf, 0x63, 'F', 'u', 'n', 0xf5, 0x63, 'A', 'm', 't', 0x21, 0xff}),
         obj({{"Amt", i64(-2)}, {"Fun", boolean(true)}})},
        {"map keys sorted", bytes({0xa2, 0x61, 'b', 0x01, 0x61, 'a', 0x02}), obj({{"a", u64(2)}, {"b", u64(1)}})},
        {"repeated key keeps the last", bytes({0xa2, 0x61, 'k', 0x01, 0x61, 'k', 0x02}), obj({{"k", u64(2)}})},
        {"indefinite text key", bytes({0xa1, 0x7f, 0x61, 'k', 0xff, 0x01}), obj({{"k", u64(1)}})},
        {"integer keys", bytes({0xa2, 0x01, 0x02, 0x03, 0x04}), std::nullopt},
        {"null key", bytes({0xa1, 0xf6, 0x01}), std::nullopt},
        {"array key", bytes({0xa1, 0x80, 0x01}), std::nullopt},
        {"break after a key", bytes({0xbf, 0x61, 'a', 0xff}), std::nullopt},
        {"break at the top", bytes({0xff}), std::nullopt},
        {"break in a definite array", bytes({0x82, 0x01, 0xff}), std::nullopt},
        // One item from the start; what follows is ignored.
        {"trailing bytes", bytes({0x01, 0x02}), u64(1)},
        {"trailing break", bytes({0x80, 0xff}), arr({})},
        {"trailing garbage", bytes({0x61, 'a', 0x1c, 0xff}), str("a")},
        // Cut short.
        {"empty input", Bytes{}, std::nullopt},
        {"uint 16 cut", bytes({0x19, 0x03}), std::nullopt},
        {"text cut", bytes({0x62, 'a'}), std::nullopt},
        {"array missing an item", bytes({0x82, 0x01}), std::nullopt},
        {"indefinite array without break", bytes({0x9f, 0x01}), std::nullopt},
        {"map missing a value", bytes({0xa1, 0x61, 'k'}), std::nullopt},
        {"array claiming 2^64-1 items", concat(concat(bytes({0x9b}), ff(8)), bytes({0x01})), std::nullopt},
        {"map claiming 2^64-1 entries", concat(concat(bytes({0xbb}), ff(8)), bytes({0x61, 'k', 0x01})), std::nullopt},
        // Nesting: at most the limit of arrays and maps.
        {"arrays at the limit", nested_arrays(cbor_max_nesting, true), nested_array_value(cbor_max_nesting)},
        {"indefinite arrays at the limit", nested_arrays(cbor_max_nesting, false), nested_array_value(cbor_max_nesting)},
        {"arrays past the limit", nested_arrays(cbor_max_nesting + 1, true), std::nullopt},
        {"indefinite arrays past the limit", nested_arrays(cbor_max_nesting + 1, false), std::nullopt},
        {"maps past the limit", nested_maps(cbor_max_nesting + 1), std::nullopt},
        {"far past the limit", nested_arrays(100000, true), std::nullopt},
    };
    // Each row is decoded on its own, so one failed row does not change the input of the next.
    for (const DecodeCase& c : cases) {
        // The hex is cut to 60 characters so the 100000-deep row does not flood the trace.
        SCOPED_TRACE(std::string(c.name) + ": " + hex(c.input).substr(0, 60));
        // decode_cbor gives an empty optional on any refusal; no reason is reported here.
        const std::optional<JsonValue> got = decode_cbor(c.input);
        // ASSERT rather than EXPECT: if the presence differs, the dereference of c.expected below
        // would read an empty optional, so the test stops there.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            // Reached only when both sides hold a value, because the assertion above already
            // checked that presence matches.
            EXPECT_EQ(*got, *c.expected);
        }
    }
    // Maps at the limit decode to the expected depth.
    const std::optional<JsonValue> maps = decode_cbor(nested_maps(cbor_max_nesting));
    // Without a value, the walk below would dereference an empty optional.
    ASSERT_TRUE(maps.has_value());
    std::size_t depth = 0;
    // Starts at the root and follows the key "k" down one level per step, stopping at the first
    // item that is not an object, which is the innermost integer 1. Every level nested_maps builds
    // has the key "k".
    for (const JsonValue* at = &*maps; at->kind() == quelm_serde::JsonKind::Object; at = at->as_object().find("k")) {
        ++depth;
    }
    // The integer at the bottom is never counted, so a chain of cbor_max_nesting maps yields
    // exactly that number.
    EXPECT_EQ(depth, cbor_max_nesting);
}

}  // namespace
