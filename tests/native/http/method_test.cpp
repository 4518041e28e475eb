/*
 * Tests that each listed method's slot index equals its position in the order array, that its name
 * maps back to the same method, and that name lookup is exact.
 */
#include "http/method.hpp"

#include <gtest/gtest.h>

namespace {

using quelm_http::Method;

TEST(method_test, names_round_trip_in_slot_order) {
    const Method order[] = {Method::GET,  Method::POST,    Method::PUT,   Method::DELETE, Method::PATCH,
                            Method::HEAD, Method::OPTIONS, Method::TRACE, Method::CONNECT};
    for (std::size_t i = 0; i < quelm_http::method_count; ++i) {
        EXPECT_EQ(quelm_http::index_of(order[i]), i);
        EXPECT_EQ(quelm_http::method_from_name(quelm_http::to_string(order[i])), order[i]);
    }
}

TEST(method_test, lookup_is_exact) {
    // Lookup is case-sensitive and does not trim, and unknown or empty names give no value.
    for (const char* name : {"get", "Get", "PROPFIND", "", "GET "}) {
        EXPECT_FALSE(quelm_http::method_from_name(name).has_value()) << name;
    }
}

}  // namespace
