/*
 * append_list_elements splits a comma-separated list, trims spaces and tabs and skips empty
 * elements, appending to one vector across calls in order.
 */
#include "http/websocket.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(http_websocket_test, offered_subprotocols_in_order) {
    std::vector<std::string_view> names;
    quelm_http::append_list_elements(" graphql-ws ,, chat\t,", names);
    quelm_http::append_list_elements("b", names);
    EXPECT_EQ(names, (std::vector<std::string_view>{"graphql-ws", "chat", "b"}));
}

}  // namespace
