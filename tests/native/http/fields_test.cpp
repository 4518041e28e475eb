/*
 * Table-driven tests of HTTP field helpers and request-target parsing. They cover membership in
 * comma-separated lists and the last element of such a list, Content-Length parsing, websocket
 * upgrade detection, Host validation, splitting a target into path and query, and classifying its
 * form. Each test loops over rows of input and expected output and streams the input on failure.
 */
#include "http/fields.hpp"
#include "http/target.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(http_fields_test, list_membership_and_last_element) {
    struct Row {
        std::string list;
        std::string token;
        bool contains;
        std::string last;
    };
    // Elements are trimmed of spaces and tabs. Membership matches whole elements without regard to
    // case, so "keep-alive, Close" contains "close" but "closed" does not. The last element skips
    // empty trailing entries, so "gzip, chunked, " gives "chunked", and it keeps the original
    // case. " , ," contains the empty token, and its last element is empty.
    for (const Row& row : {Row{"close", "close", true, "close"}, Row{"keep-alive, Close", "close", true, "Close"},
                           Row{" a ,\tb\t", "b", true, "b"}, Row{"closed", "close", false, "closed"},
                           Row{"gzip, chunked, ", "chunked", true, "chunked"}, Row{"", "close", false, ""},
                           Row{" , ,", "", true, ""}}) {
        EXPECT_EQ(quelm_http::list_contains(row.list, row.token), row.contains) << row.list;
        EXPECT_EQ(quelm_http::last_list_element(row.list), row.last) << row.list;
    }
}

TEST(http_fields_test, content_length_is_digits_only) {
    struct Row {
        std::string text;
        std::optional<std::uint64_t> value;
    };
    // Only decimal digits are accepted after surrounding whitespace is trimmed.
    // 18446744073709551615 fits in 64 bits, while one more overflows and gives nullopt. Signs,
    // inner spaces, hex and the empty string are refused.
    for (const Row& row : {Row{"0", 0}, Row{" 42\t", 42}, Row{"18446744073709551615", UINT64_MAX},
                           Row{"18446744073709551616", std::nullopt}, Row{"+5", std::nullopt}, Row{"-1", std::nullopt},
                           Row{"", std::nullopt}, Row{"1 2", std::nullopt}, Row{"0x10", std::nullopt}}) {
        EXPECT_EQ(quelm_http::parse_content_length(row.text), row.value) << row.text;
    }
}

TEST(http_fields_test, websocket_upgrade_needs_the_exact_token_and_the_connection_upgrade) {
    struct Row {
        std::string upgrade;
        std::string connection;
        bool websocket;
    };
    // Upgrade must be exactly the single element websocket, in any case, with no other element or
    // control byte. Connection must hold upgrade as a whole element, in any case, so "upgraded"
    // and an empty value fail.
    for (const Row& row : {Row{"websocket", "Upgrade", true}, Row{"WebSocket", "keep-alive, upgrade", true},
                           Row{"h2c", "Upgrade", false}, Row{"websocket, h2c", "Upgrade", false},
                           Row{"websocket\x01", "Upgrade", false}, Row{"", "Upgrade", false},
                           Row{"websocket", "", false}, Row{"websocket", "keep-alive", false},
                           Row{"websocket", "upgraded", false}}) {
        EXPECT_EQ(quelm_http::is_websocket_upgrade(row.upgrade, row.connection), row.websocket)
            << row.upgrade << " / " << row.connection;
    }
}

TEST(http_fields_test, host_values) {
    struct Row {
        std::string host;
        bool valid;
    };
    // An empty Host is valid, and a port may be empty but may hold only digits. Only one colon is
    // allowed outside brackets. A bracketed address must be closed, non-empty and followed by
    // nothing but an optional port. Spaces, tabs, '@', '/' and byte 0xFF are refused, while '_'
    // and '%' are accepted.
    for (const Row& row : {Row{"", true}, Row{"example.com", true}, Row{"a:80", true}, Row{"a:", true},
                           Row{"[::1]", true}, Row{"[::1]:8000", true}, Row{"my_host", true}, Row{"xn--d1a%41", true},
                           Row{"a b", false}, Row{"u@a", false}, Row{"a/b", false}, Row{"a:8x", false},
                           Row{"a:80:90", false}, Row{"[::1", false}, Row{"[]", false}, Row{"[::1]x", false},
                           Row{"\xff", false}, Row{"a\tb", false}}) {
        EXPECT_EQ(quelm_http::is_valid_host(row.host), row.valid) << row.host;
    }
}

TEST(http_target_test, path_and_query_of_each_target_form) {
    struct Row {
        std::string target;
        std::string path;
        std::string query;
    };
    // The first '?' splits path from query, so "/a?b?c" keeps "b?c". A '#' and everything after it
    // are dropped from both parts. The absolute form takes the path after the authority and
    // defaults to "/". The authority form gives "/", "*" stays "*", and percent escapes are left
    // undecoded.
    for (const Row& row : {Row{"/", "/", ""}, Row{"/a%20b", "/a%20b", ""}, Row{"/users/7?x=1&y=2", "/users/7", "x=1&y=2"},
                           Row{"/?q", "/", "q"}, Row{"/a?b?c", "/a", "b?c"}, Row{"http://host:81/p/q?z", "/p/q", "z"},
                           Row{"http://host", "/", ""}, Row{"http://host?x", "/", "x"}, Row{"example.com:443", "/", ""},
                           Row{"*", "*", ""}, Row{"/trailing/", "/trailing/", ""}, Row{"/p#frag", "/p", ""},
                           Row{"/p?q=1#frag", "/p", "q=1"}, Row{"http://host#f", "/", ""}, Row{"/p?", "/p", ""}}) {
        const auto parts = quelm_http::split_target(row.target);
        EXPECT_EQ(parts.path, row.path) << row.target;
        EXPECT_EQ(parts.query, row.query) << row.target;
    }
}

TEST(http_target_test, form_of_each_target) {
    using quelm_http::TargetForm;
    struct Row {
        std::string target;
        TargetForm form;
    };
    // A leading '/' is the origin form, even "//x". A scheme starting with a letter, then "://"
    // and a non-empty host, is the absolute form. "*" counts only when it stands alone. host:port
    // with a non-empty host and digit port is the authority form. Everything else, including a
    // leading '?' or '#', is invalid.
    for (const Row& row : {Row{"/", TargetForm::origin}, Row{"/a?b", TargetForm::origin}, Row{"//x", TargetForm::origin},
                           Row{"http://host/p?q", TargetForm::absolute}, Row{"http://host", TargetForm::absolute},
                           Row{"svn+ssh://u@h:22/r", TargetForm::absolute}, Row{"http://[::1]:8/", TargetForm::absolute},
                           Row{"*", TargetForm::asterisk}, Row{"example.com:443", TargetForm::authority},
                           Row{"!", TargetForm::invalid}, Row{"?x=1", TargetForm::invalid},
                           Row{"a", TargetForm::invalid}, Row{"**", TargetForm::invalid},
                           Row{"http:///p", TargetForm::invalid}, Row{"1http://h/", TargetForm::invalid},
                           Row{"://h/", TargetForm::invalid}, Row{"http://h\\x/", TargetForm::invalid},
                           Row{"host:", TargetForm::invalid}, Row{":80", TargetForm::invalid},
                           Row{"host:8a", TargetForm::invalid}, Row{"#f", TargetForm::invalid}}) {
        EXPECT_EQ(quelm_http::target_form(row.target), row.form) << row.target;
    }
}

}  // namespace
