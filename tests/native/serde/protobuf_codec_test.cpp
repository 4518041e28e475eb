/*
 * Checks the protobuf codec for a tree laid out as a Value message. value_to_proto builds the
 * message, and append_proto writes it after existing bytes within a byte budget, returning error
 * text when it does not fit. decode_protobuf reads bytes back into an optional tree. Tests compare
 * wire bytes built by hand in both directions and check key order, budget refusals, acceptance and
 * depth rules, silence on refused input, and that numbers come back as doubles.
 */
#include "serde/protobuf_codec.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "serde_test_util.hpp"

namespace {

using namespace serde_test;
using quelm_serde::append_proto;
using quelm_serde::decode_protobuf;
using quelm_serde::value_to_proto;

// The 1 << 20 budget is far above any case here, so any returned error fails the test.
std::string encoded(const JsonValue& value) {
    quelm_serde::ByteVector out;
    const std::optional<std::string> error = append_proto(value_to_proto(value), out, 1 << 20);
    EXPECT_EQ(error, std::nullopt);
    return hex(out);
}

// Varint encoding: seven bits per byte, lowest group first, with the high bit set on every byte
// but the last. For example, 300 gives ac 02: 300 & 0x7f = 2c, with 80 added, then 300 >> 7 = 2.
void put_length(Bytes& out, std::size_t n) {
    while (n >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(0x80 | (n & 0x7f)));
        n >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(n));
}

// A length-delimited field (tag byte given) holding `inner`.
Bytes field(std::uint8_t tag, const Bytes& inner) {
    // The tag is field << 3 | wire type, so 0x32 is field 6 and 0x0a is field 1, both
    // length-delimited (2).
    Bytes out{tag};
    put_length(out, inner.size());
    return concat(out, inner);
}

// `lists` list_values, each holding one Value, around `innermost`: two
// nested messages per list below the top-level Value.
Bytes nested_lists(std::size_t lists, Bytes innermost) {
    // Each pass puts the bytes in field 1 of a list message, then puts that list in field 6 of a
    // Value, adding two message levels.
    for (std::size_t i = 0; i < lists; ++i) innermost = field(0x32, field(0x0a, innermost));
    return innermost;
}

// Builds the matching tree: depth arrays, each holding one element, with value at the bottom.
JsonValue nested_array_value(std::size_t depth, JsonValue value = null()) {
    for (std::size_t i = 0; i < depth; ++i) value = JsonValue::array(JsonArray{value});
    return value;
}

struct EncodeCase {
    const char* name;
    JsonValue value;
    const char* expected;
};

// Wire bytes written by hand: Value's kind fields are null 1 (varint),
// number 2 (64-bit), string 3, bool 4, struct 5, list 6; Struct's fields
// are map entries (key 1, value 2) in ascending key order.
TEST(protobuf_codec_test, encodes_each_kind_of_value) {
    // Worked tags: null 08 is field 1 as a varint with value 00, number 11 is field 2 as fixed
    // 64-bit, then string 1a and bool 20. Numbers are little-endian doubles, so 5.0
    // (0x4014000000000000) is written 00 … 14 40, and u64 max rounds to 2^64 (0x43f0…). Struct
    // entries are 0a plus a length, holding key field 0a and value field 12.
    const EncodeCase cases[] = {
        {"null", null(), "08 00"},
        {"true", boolean(true), "20 01"},
        {"false", boolean(false), "20 00"},
        {"string a", str("a"), "1a 01 61"},
        {"empty string", str(""), "1a 00"},
        {"integer 5 as a double", u64(5), "11 00 00 00 00 00 00 14 40"},
        {"-1 as a double", i64(-1), "11 00 00 00 00 00 00 f0 bf"},
        {"double 1.5", dbl(1.5), "11 00 00 00 00 00 00 f8 3f"},
        {"u64 max to the nearest double", u64(UINT64_MAX), "11 00 00 00 00 00 00 f0 43"},
        {"nested null written in full", arr({null()}), "32 04 0a 02 08 00"},
        {"list in order", arr({u64(1), str("x")}), "32 10 0a 09 11 00 00 00 00 00 00 f0 3f 0a 03 1a 01 78"},
        {"struct keys ascending", obj({{"b", boolean(true)}, {"a", null()}}),
         "2a 12 0a 07 0a 01 61 12 02 08 00 0a 07 0a 01 62 12 02 20 01"},
        {"empty struct", obj({}), "2a 00"},
        {"empty list", arr({}), "32 00"},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encoded(c.value), c.expected);
    }
}

// Many keys: hash-map order must not leak into the bytes.
TEST(protobuf_codec_test, struct_fields_are_written_sorted_whatever_their_number) {
    JsonObject object;
    // 200 entries go in by insert; the bytes must follow the order that as_object later yields,
    // not the order of insertion.
    for (int i = 0; i < 200; ++i) object.insert("key" + std::to_string(i), u64(static_cast<std::uint64_t>(i)));
    const JsonValue value = JsonValue::object(object);
    quelm_serde::ByteVector out;
    ASSERT_EQ(append_proto(value_to_proto(value), out, 1 << 20), std::nullopt);
    // Encoding the same tree twice gives the same bytes, and the keys appear
    // in the order the tree holds them.
    quelm_serde::ByteVector again;
    ASSERT_EQ(append_proto(value_to_proto(value), again, 1 << 20), std::nullopt);
    EXPECT_EQ(out, again);
    // The bytes are searched as text: each key is followed by 12, the tag of its entry's value
    // field, so key + "\x12" marks where that entry sits. Positions must rise in member order, and
    // appending "\x12" keeps "key1" from matching inside "key10".
    const std::string text(out.begin(), out.end());
    std::size_t last = 0;
    for (const quelm_serde::JsonMember& member : value.as_object()) {
        const std::size_t at = text.find(member.key + "\x12");
        ASSERT_NE(at, std::string::npos) << member.key;
        EXPECT_GT(at, last) << member.key;
        last = at;
    }
}

TEST(protobuf_codec_test, a_message_larger_than_the_room_left_is_not_written) {
    // "a" as a Value needs 3 bytes (1a 01 61). With 2 allowed, append_proto reports both counts
    // and leaves the existing ee untouched. With 3 it succeeds although the buffer already holds a
    // byte, so the limit applies to this message's size alone.
    quelm_serde::ByteVector out{0xee};
    const std::optional<std::string> error = append_proto(value_to_proto(str("a")), out, 2);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("3 bytes required"), std::string::npos) << *error;
    EXPECT_NE(error->find("2 remaining"), std::string::npos) << *error;
    EXPECT_EQ(hex(out), "ee");
    EXPECT_EQ(append_proto(value_to_proto(str("a")), out, 3), std::nullopt);
    EXPECT_EQ(hex(out), "ee 1a 01 61");
}

// When expected holds no value, decode_protobuf must return nothing.
struct DecodeCase {
    const char* name;
    Bytes input;
    std::optional<JsonValue> expected;  // no value: decoding must fail
};

TEST(protobuf_codec_test, acceptance_rules) {
    // Rules shown here: empty input decodes to null, and NaN and infinities become null. A
    // repeated struct key keeps its last value, and within the value kinds the last field read
    // wins. Unknown fields are skipped by wire type: 78 is field 15 as a varint, and 7a is field
    // 15 length-delimited. Tag 0f has wire type 7 and 00 has field number 0, so both are refused.
    // For depth, 1536 nested lists decode, even with an empty struct at the bottom, but 1537 are
    // refused.
    const DecodeCase cases[] = {
        {"empty input is null", Bytes{}, null()},
        {"null", bytes({0x08, 0x00}), null()},
        {"true", bytes({0x20, 0x01}), boolean(true)},
        {"string", bytes({0x1a, 0x01, 'a'}), str("a")},
        {"5 comes back as 5.0", bytes({0x11, 0, 0, 0, 0, 0, 0, 0x14, 0x40}), dbl(5.0)},
        {"nan is null", bytes({0x11, 0, 0, 0, 0, 0, 0, 0xf8, 0x7f}), null()},
        {"inf is null", bytes({0x11, 0, 0, 0, 0, 0, 0, 0xf0, 0x7f}), null()},
        {"list", bytes({0x32, 0x04, 0x0a, 0x02, 0x20, 0x01}), arr({boolean(true)})},
        {"empty list entry is null", bytes({0x32, 0x02, 0x0a, 0x00}), arr({null()})},
        {"struct sorted", bytes({0x2a, 0x12, 0x0a, 0x07, 0x0a, 0x01, 'b', 0x12, 0x02, 0x08, 0x00, 0x0a, 0x07, 0x0a,
                                 0x01, 'a', 0x12, 0x02, 0x20, 0x01}),
         obj({{"a", boolean(true)}, {"b", null()}})},
        {"struct repeated key keeps the last",
         bytes({0x2a, 0x12, 0x0a, 0x07, 0x0a, 0x01, 'k', 0x12, 0x02, 0x20, 0x00, 0x0a, 0x07, 0x0a, 0x01, 'k', 0x12,
                0x02, 0x20, 0x01}),
         obj({{"k", boolean(true)}})},
        {"unknown varint field skipped", bytes({0x78, 0x01, 0x20, 0x01}), boolean(true)},
        {"unknown length field skipped", bytes({0x7a, 0x02, 0xff, 0xff, 0x1a, 0x01, 'a'}), str("a")},
        {"last oneof member wins", bytes({0x20, 0x01, 0x1a, 0x01, 'a'}), str("a")},
        {"last oneof member wins, back to null", bytes({0x1a, 0x01, 'a', 0x08, 0x00}), null()},
        {"string not utf-8", bytes({0x1a, 0x01, 0xff}), std::nullopt},
        {"string cut short", bytes({0x1a, 0x05, 'a'}), std::nullopt},
        {"number cut short", bytes({0x11, 0x00, 0x00}), std::nullopt},
        {"invalid wire type", bytes({0x0f, 0x00}), std::nullopt},
        {"field number zero", bytes({0x00, 0x00}), std::nullopt},
        {"list element not a message", bytes({0x32, 0x02, 0x0a, 0x05}), std::nullopt},
        // Three messages a level (Value, Struct, map entry) for the deepest
        // value the writers make, max_nesting levels around a scalar.
        {"3072 nested messages", nested_lists(1536, bytes({0x08, 0x00})), nested_array_value(1536)},
        {"3073 nested messages", nested_lists(1536, bytes({0x2a, 0x00})), nested_array_value(1536, obj({}))},
        {"3074 nested messages", nested_lists(1537, bytes({0x08, 0x00})), std::nullopt},
    };
    for (const DecodeCase& c : cases) {
        // The trace shows the name and the first 20 input bytes (60 hex characters), so
        // deep-nesting inputs stay readable.
        SCOPED_TRACE(std::string(c.name) + ": " + hex(c.input).substr(0, 60));
        const std::optional<JsonValue> got = decode_protobuf(c.input);
        // ASSERT stops the case on a mismatch before *c.expected is dereferenced.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
}

// A refused input is reported by the missing value only: the codec library
// writes nothing of its own (it would log invalid UTF-8 on standard error).
TEST(protobuf_codec_test, refusals_are_silent) {
    // The refused inputs are a string that is not UTF-8, a struct key that is not UTF-8 inside a
    // map entry, and a string that claims 5 bytes with 1 present.
    const Bytes refused[] = {
        bytes({0x1a, 0x01, 0xff}),
        bytes({0x2a, 0x07, 0x0a, 0x05, 0x0a, 0x01, 0xff, 0x12, 0x00}),
        bytes({0x1a, 0x05, 'a'}),
    };
    for (const Bytes& input : refused) {
        SCOPED_TRACE(hex(input));
        // stderr is captured only around the decode call, so the check sees nothing but the
        // decoder's own output.
        testing::internal::CaptureStderr();
        const std::optional<JsonValue> got = decode_protobuf(input);
        const std::string written = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, std::nullopt);
        EXPECT_EQ(written, "");
    }
}

// Every value comes back with its numbers as doubles.
TEST(protobuf_codec_test, round_trip_turns_numbers_into_doubles) {
    // The u64 5 and i64 -7 return as 5.0 and -7.0; the string and null come back unchanged.
    const JsonValue value = obj({{"n", arr({u64(5), i64(-7), dbl(0.25)})}, {"s", str("\xc3\xa9")}, {"z", null()}});
    const JsonValue expected = obj({{"n", arr({dbl(5.0), dbl(-7.0), dbl(0.25)})}, {"s", str("\xc3\xa9")}, {"z", null()}});
    quelm_serde::ByteVector out;
    ASSERT_EQ(append_proto(value_to_proto(value), out, 1 << 20), std::nullopt);
    EXPECT_EQ(decode_protobuf(out), expected);
}

}  // namespace
