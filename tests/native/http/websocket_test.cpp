#include "http/websocket.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(http_websocket_test, accept_value_of_any_key) {
    struct Row {
        std::string key;
        std::string accept;
    };
    // The sample of RFC 6455 section 1.3, the empty key, and keys longer
    // than a well-formed one (never refused, never cut).
    for (const Row& row : {Row{"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
                           Row{"", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
                           Row{std::string(100, 'k'), "rWzVOVhJgr+k5nChyKqRW0+OIwk="},
                           Row{" x\t", "rHXt26sEe4rBNub9Crd9lYpdvWE="}}) {
        EXPECT_EQ(quelm_http::websocket_accept(row.key), row.accept) << row.key;
    }
}

TEST(http_websocket_test, usable_key_is_visible_ascii_blanks_and_tabs) {
    struct Row {
        std::optional<std::string> field;
        std::string key;
    };
    for (const Row& row : {Row{std::nullopt, ""}, Row{"abc", "abc"}, Row{" a\tb ", " a\tb "}, Row{"a\x7f", ""},
                           Row{"caf\xc3\xa9", ""}, Row{std::string("a\0b", 3), ""}, Row{"a\rb", ""}}) {
        const std::optional<std::string_view> field =
            row.field ? std::optional<std::string_view>(*row.field) : std::nullopt;
        EXPECT_EQ(quelm_http::usable_websocket_key(field), row.key);
    }
}

TEST(http_websocket_test, offered_subprotocols_in_order) {
    std::vector<std::string_view> names;
    quelm_http::append_list_elements(" graphql-ws ,, chat\t,", names);
    quelm_http::append_list_elements("b", names);
    EXPECT_EQ(names, (std::vector<std::string_view>{"graphql-ws", "chat", "b"}));
}

}  // namespace
