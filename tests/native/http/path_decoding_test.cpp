/*
 * Tests of request path decoding. decode_path turns each %XX escape into its byte in one pass,
 * accepting hex digits in either case, and returns a PathError for a malformed escape or for a
 * result that is not valid UTF-8. is_utf8 applies the encoding rules, and has_escapes reports
 * whether decoding is needed at all.
 */
#include "http/path_decoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using quelm_http::PathError;

TEST(path_decoding_test, decodes_escapes_once) {
    struct Row {
        std::string raw;
        std::string decoded;
    };
    // "%2541" becomes "%41", which shows that bytes are decoded only once. '+' is kept as is, %2F
    // becomes '/', and %00 yields a NUL byte, which is why that expected string is built with an
    // explicit length of 4.
    for (const Row& row : {Row{"/a%20b", "/a b"}, Row{"/caf%C3%A9", "/caf\xC3\xA9"}, Row{"/caf%c3%a9", "/caf\xC3\xA9"},
                           Row{"/a%2Fb", "/a/b"}, Row{"/%2541", "/%41"}, Row{"/a+b%2B", "/a+b+"}, Row{"%41", "A"},
                           Row{"/x%00y", std::string("/x\0y", 4)}, Row{"/\xC3\xA9%20", "/\xC3\xA9 "}}) {
        auto decoded = quelm_http::decode_path(row.raw);
        ASSERT_TRUE(decoded) << row.raw;
        EXPECT_EQ(decoded.value(), row.decoded) << row.raw;
    }
}

TEST(path_decoding_test, refuses_bad_escapes_and_non_utf8) {
    struct Row {
        std::string raw;
        PathError error;
    };
    // bad_escape means fewer than two hex digits follow a '%'. not_utf8 covers decoded bytes that
    // break the encoding rules, and also a raw 0xFF that never came from an escape.
    for (const Row& row : {Row{"/%zz", PathError::bad_escape}, Row{"/%4", PathError::bad_escape},
                           Row{"/%", PathError::bad_escape}, Row{"/%g1", PathError::bad_escape},
                           Row{"/%1g/", PathError::bad_escape}, Row{"/%FF", PathError::not_utf8},
                           Row{"/%C3", PathError::not_utf8}, Row{"/%C3%28", PathError::not_utf8},
                           Row{"/%C0%AF", PathError::not_utf8}, Row{"/%ED%A0%80", PathError::not_utf8},
                           Row{"/%F4%90%80%80", PathError::not_utf8}, Row{"/\xFF%20", PathError::not_utf8}}) {
        auto decoded = quelm_http::decode_path(row.raw);
        ASSERT_FALSE(decoded) << row.raw;
        EXPECT_EQ(decoded.error(), row.error) << row.raw;
    }
}

TEST(path_decoding_test, utf8_check_follows_the_encoding_rules) {
    struct Row {
        std::string bytes;
        bool valid;
    };
    // The valid rows are the smallest and largest code points of each length. The invalid rows are
    // overlong forms, a surrogate, values above U+10FFFF, a lead byte F5, and stray, wrong or
    // missing continuation bytes.
    for (const Row& row : {Row{"", true}, Row{"plain/ascii", true}, Row{"\xC2\x80", true}, Row{"\xDF\xBF", true},
                           Row{"\xE0\xA0\x80", true}, Row{"\xED\x9F\xBF", true}, Row{"\xEF\xBF\xBF", true},
                           Row{"\xF0\x90\x80\x80", true}, Row{"\xF4\x8F\xBF\xBF", true},
                           // overlong forms
                           Row{"\xC1\xBF", false}, Row{"\xE0\x9F\xBF", false}, Row{"\xF0\x8F\xBF\xBF", false},
                           // surrogates, beyond U+10FFFF, stray or missing continuation bytes
                           Row{"\xED\xA0\x80", false}, Row{"\xF4\x90\x80\x80", false}, Row{"\xF5\x80\x80\x80", false},
                           Row{"\x80", false}, Row{"a\xE2\x82", false}, Row{"\xE2\x28\xA1", false},
                           Row{"\xF0\x90\x80", false}}) {
        // PrintToString escapes the non-printable bytes so a failing row is readable.
        EXPECT_EQ(quelm_http::is_utf8(row.bytes), row.valid) << testing::PrintToString(row.bytes);
    }
}

TEST(path_decoding_test, only_a_percent_asks_for_decoding) {
    // Neither '+' nor raw UTF-8 counts as an escape. A lone '%' does count, even though decoding
    // it fails with bad_escape.
    EXPECT_FALSE(quelm_http::has_escapes("/plain/path+x"));
    EXPECT_FALSE(quelm_http::has_escapes("/caf\xC3\xA9"));
    EXPECT_TRUE(quelm_http::has_escapes("/a%20b"));
    EXPECT_TRUE(quelm_http::has_escapes("/%"));
}

}  // namespace
