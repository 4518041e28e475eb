/*
 * Checks decode_json against a table of texts, each paired with the tree it must give or with no
 * value when it must be refused, and then against large texts read one after another. Cases cover
 * literals, string escapes and UTF-8, how a number picks unsigned, signed or double form,
 * malformed numbers, containers, trailing input and the nesting limit. Helpers build deeply nested
 * texts and the trees they should decode to, so the limit cases follow json_max_nesting rather
 * than a fixed count.
 */
#include "serde/json_decoder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "serde_test_util.hpp"

namespace {

using namespace serde_test;
using quelm_serde::decode_json;
using quelm_serde::json_max_nesting;

// One row of the table: a label for the failure trace, the text, and either the tree it must
// decode to or nothing when it must be refused.
struct DecodeCase {
    const char* name;
    std::string input;
    std::optional<JsonValue> expected;  // no value: decoding must fail
};

// Wraps inner in depth pairs of brackets, so nested_arrays(3, "1") gives [[[1]]].
std::string nested_arrays(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Builds depth objects, each holding the next under key "k" and the innermost holding 1; depth 2
// gives {"k":{"k":1}}, so the deepest value is a number, not an object.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
    return text + "1" + std::string(depth, '}');
}

// Builds the tree nested_arrays should decode to: the first array holds inner if given, else
// nothing, and each further pass wraps it once, so depth 3 with inner 1 gives [[[1]]], matching
// nested_arrays(3, "1").
JsonValue nested_array_value(std::size_t depth, std::optional<JsonValue> inner = std::nullopt) {
    JsonValue value = inner ? JsonValue::array(JsonArray{*inner}) : JsonValue::array();
    for (std::size_t i = 1; i < depth; ++i) value = JsonValue::array(JsonArray{value});
    return value;
}

// Lets the cases be written as strings while decode_json takes the bytes from bytes_of.
std::optional<JsonValue> decode(const std::string& text) { return decode_json(bytes_of(text)); }

// Every acceptance rule of the reader, accepted and refused side by side.
TEST(json_decoder_test, acceptance_rules) {
    // Numbers too large even for a double decode to null, while malformed numbers are refused
    // outright; the rows set both side by side, and the wide-number rows beside strings or
    // malformed neighbours check that string contents and syntax still hold there.
    const DecodeCase cases[] = {
        // Literals and strings.
        {"null", "null", null()},
        {"true", "true", boolean(true)},
        {"false", "false", boolean(false)},
        {"string", "\"hi\"", str("hi")},
        {"escapes", R"("a\"\\\/\b\f\n\r\t")", str("a\"\\/\b\f\n\r\t")},
        {"unicode escape", R"("\u00e9")", str("\xc3\xa9")},
        {"surrogate pair escape", R"("\ud83d\ude00")", str("\xf0\x9f\x98\x80")},
        {"raw utf-8", "\"\xe2\x82\xac\"", str("\xe2\x82\xac")},
        {"not utf-8", "\"\xff\"", std::nullopt},
        {"unescaped control character", "\"a\nb\"", std::nullopt},
        {"bad escape", R"("\x")", std::nullopt},
        {"unterminated string", "\"abc", std::nullopt},
        {"single quotes", "'a'", std::nullopt},
        {"bare word", "nul", std::nullopt},
        // Integers: >= 0 unsigned, < 0 signed, beyond 64 bits a double.
        {"zero", "0", u64(0)},
        {"minus zero is zero", "-0", u64(0)},
        {"positive", "42", u64(42)},
        {"i64 max is unsigned", "9223372036854775807", u64(9223372036854775807ull)},
        {"u64 max", "18446744073709551615", u64(UINT64_MAX)},
        {"2^64 is a double", "18446744073709551616", dbl(18446744073709551616.0)},
        {"negative", "-5", i64(-5)},
        {"i64 min", "-9223372036854775808", i64(INT64_MIN)},
        {"below i64 min is a double", "-9223372036854775809", dbl(-9223372036854775809.0)},
        {"30 digits is a double", "123456789012345678901234567890", dbl(123456789012345678901234567890.0)},
        {"400 digits is too large: null", std::string(1, '1') + std::string(400, '0'), null()},
        {"wide integer inside a tree", R"({"n":[18446744073709551616,1]})",
         obj({{"n", arr({dbl(18446744073709551616.0), u64(1)})}})},
        // Fraction or exponent: always a double.
        {"integral fraction stays double", "1.0", dbl(1.0)},
        {"exponent", "1e2", dbl(100.0)},
        {"negative exponent", "-25E-1", dbl(-2.5)},
        {"minus zero double", "-0.0", dbl(-0.0)},
        {"exponent overflow is null", "1e400", null()},
        {"negative overflow is null", "-1e400", null()},
        {"underflow is zero", "1e-400", dbl(0.0)},
        {"subnormal", "4.9406564584124654e-324", dbl(4.9406564584124654e-324)},
        {"wide number in a string is text", R"(["18446744073709551616", 1e400])", arr({str("18446744073709551616"), null()})},
        {"escaped quote before a wide number", R"(["a\"", 18446744073709551616])", arr({str("a\""), dbl(18446744073709551616.0)})},
        {"overflow inside a tree", R"([1e400,2])", arr({null(), u64(2)})},
        // Malformed numbers stay malformed, on the fallback path too.
        {"leading zero", "01", std::nullopt},
        {"bare minus", "-", std::nullopt},
        {"dot without digits", "1.", std::nullopt},
        {"leading dot", ".5", std::nullopt},
        {"exponent without digits", "1e", std::nullopt},
        {"plus sign", "+1", std::nullopt},
        {"hex", "0x10", std::nullopt},
        {"nan literal", "NaN", std::nullopt},
        {"infinity literal", "Infinity", std::nullopt},
        {"malformed next to a wide number", "[18446744073709551616, 01]", std::nullopt},
        {"wide number then garbage", "18446744073709551616 x", std::nullopt},
        // Containers.
        {"array", "[1, \"a\", null]", arr({u64(1), str("a"), null()})},
        {"object keys sorted", R"({"b":1,"a":2})", obj({{"a", u64(2)}, {"b", u64(1)}})},
        {"repeated key keeps the last", R"({"k":1,"j":0,"k":2})", obj({{"j", u64(0)}, {"k", u64(2)}})},
        {"empty containers", R"([{}, []])", arr({obj({}), arr({})})},
        {"trailing comma in array", "[1,]", std::nullopt},
        {"trailing comma in object", R"({"a":1,})", std::nullopt},
        {"missing comma", "[1 2]", std::nullopt},
        {"non-string key", "{1:2}", std::nullopt},
        {"unclosed array", "[1", std::nullopt},
        {"extra close", "[1]]", std::nullopt},
        // One text, then only whitespace.
        {"surrounding whitespace", " \t\r\n[1] \n\t\r ", arr({u64(1)})},
        {"array then a letter", "[1] x", std::nullopt},
        {"two values", "1 2", std::nullopt},
        {"two objects", "{}{}", std::nullopt},
        {"empty input", "", std::nullopt},
        {"only whitespace", "  \n", std::nullopt},
        {"nul after value", std::string("1\0", 2), std::nullopt},
        // Nesting: at most the limit of arrays and objects.
        {"empty arrays at the limit", nested_arrays(json_max_nesting), nested_array_value(json_max_nesting)},
        {"arrays at the limit around a scalar", nested_arrays(json_max_nesting, "1"),
         nested_array_value(json_max_nesting, u64(1))},
        {"empty arrays past the limit", nested_arrays(json_max_nesting + 1), std::nullopt},
        {"arrays past the limit around a scalar", nested_arrays(json_max_nesting + 1, "1"), std::nullopt},
        {"objects past the limit", nested_objects(json_max_nesting + 1), std::nullopt},
        {"far past the limit", nested_arrays(5000), std::nullopt},
    };
    // Labels any failure with the case name and at most 60 characters of input, since nesting
    // cases run to thousands of brackets.
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.input.substr(0, 60));
        const std::optional<JsonValue> got = decode(c.input);
        // ASSERT stops the test when presence differs, so below, a decoded value means expected
        // holds one too and may be dereferenced.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
    // Objects at the limit decode to the expected depth.
    const std::optional<JsonValue> objects = decode(nested_objects(json_max_nesting));
    ASSERT_TRUE(objects.has_value());
    std::size_t depth = 0;
    // Follows key "k" inward counting objects; the walk ends at the innermost 1, a number, so
    // depth counts one per object.
    for (const JsonValue* at = &*objects; at->kind() == quelm_serde::JsonKind::Object; at = at->as_object().find("k")) {
        ++depth;
    }
    EXPECT_EQ(depth, json_max_nesting);
}

// Texts above and below the size the per-thread parser keeps, one after
// another, with and without the second pass for wide numbers.
TEST(json_decoder_test, reads_texts_of_any_size_one_after_another) {
    // Builds "[0,1,...,199999," with a trailing comma, so each check below closes it with its own
    // last element.
    std::string big = "[";
    for (int i = 0; i < 200000; ++i) big += std::to_string(i) + ",";
    // Makes sure the text really exceeds 1 MiB (1u << 20), the size this test means to pass.
    ASSERT_GT(big.size(), 1u << 20);
    // Closing with 0 gives 200001 elements, and element 199999 is the last number from the loop.
    const std::optional<JsonValue> large = decode(big + "0]");
    ASSERT_TRUE(large.has_value());
    EXPECT_EQ(large->as_array().size(), 200001u);
    EXPECT_EQ(large->as_array()[199999], u64(199999));
    // The same large text must decode with 2^64 as a double at its end, and ending in 01 must be
    // refused.
    const std::optional<JsonValue> large_wide = decode(big + "18446744073709551616]");
    ASSERT_TRUE(large_wide.has_value());
    EXPECT_EQ(large_wide->as_array().back(), dbl(18446744073709551616.0));
    EXPECT_EQ(decode(big + "01]"), std::nullopt);
    // Small texts after the large ones must decode as if read first, so nothing from earlier reads
    // carries over; the empty text is still refused.
    EXPECT_EQ(decode("[true]"), arr({boolean(true)}));
    EXPECT_EQ(decode("[18446744073709551616]"), arr({dbl(18446744073709551616.0)}));
    EXPECT_EQ(decode(""), std::nullopt);
}

}  // namespace
