// The description of a refused JSON text: what is wrong and where.
#include "serde/json_diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serde/json_parse.hpp"
#include "serde_test_util.hpp"

namespace {

using serde_test::bytes_of;

// Each row pairs a refused text with its exact message; lines and columns count from 1, and a
// column counts characters, not bytes: in the row with é then byte 0xff, é takes two bytes but one
// column, so the bad byte sits at column 4.
TEST(json_diagnostics_test, names_the_fault_and_its_line_and_column) {
    struct Case {
        std::string text;
        std::string description;
    };
    // Number faults point at where the number starts, column 2 after the bracket, not at the
    // offending character; with 1025 open brackets the fault is reported at the last one, column
    // 1025.
    const Case cases[] = {
        {"", "unexpected end of input at line 1 column 1"},
        {"{", "unexpected end of input at line 1 column 2"},
        {"[1,2,]", "expected a value at line 1 column 6"},
        {"{\n  \"a\": 1,\n  x\n}", "expected a string key at line 3 column 3"},
        {"[1]\n\nnull", "trailing characters after the value at line 3 column 1"},
        {"{\"a\" 1}", "expected ':' at line 1 column 6"},
        {"[1 2]", "expected ',' or ']' at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected ',' or '}' at line 1 column 8"},
        {"[01]", "invalid number (leading zero) at line 1 column 2"},
        {"[1.]", "invalid number (no digit after the point) at line 1 column 2"},
        {"[1e+]", "invalid number (no digit in the exponent) at line 1 column 2"},
        {"[-]", "invalid number at line 1 column 2"},
        {"[tru]", "invalid literal at line 1 column 2"},
        {"[\"a\\x\"]", "invalid escape at line 1 column 4"},
        {"[\"\\u12G4\"]", "invalid \\u escape at line 1 column 3"},
        {"[\"\\udc00\"]", "lone low surrogate in a \\u escape at line 1 column 3"},
        {"[\"\\ud800x\"]", "high surrogate not followed by a low one at line 1 column 3"},
        {"[\"a\tb\"]", "control character in a string (escape it) at line 1 column 4"},
        {"[\"\xc3\xa9\xff\"]", "invalid UTF-8 at line 1 column 4"},  // columns count characters
        {"[\"abc", "unexpected end of input in a string at line 1 column 6"},
        {std::string(1025, '[') + std::string(1025, ']'), "nesting too deep at line 1 column 1025"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quelm_serde::describe_json_fault(bytes_of(c.text)), c.description) << c.text;
        // The reader refuses the same texts, and parse_json reports this.
        const quelm_serde::JsonParse parsed = quelm_serde::parse_json(bytes_of(c.text));
        EXPECT_FALSE(parsed.value.has_value()) << c.text;
        EXPECT_EQ(parsed.error, c.description);
    }
}

TEST(json_diagnostics_test, accepted_texts_have_no_fault) {
    for (const std::string& text : std::vector<std::string>{"{\"a\": [1, -0.5e+3, \"\\u00e9\\ud83d\\ude00\", true, false, null]}",
                             std::string(127, '[') + std::string(127, ']'), std::string(" \t\r\n 0 \n")}) {
        EXPECT_TRUE(quelm_serde::parse_json(bytes_of(text)).value.has_value()) << text;
        EXPECT_EQ(quelm_serde::describe_json_fault(bytes_of(text)), "refused by the JSON reader at line 1 column 1");
    }
}

}  // namespace
