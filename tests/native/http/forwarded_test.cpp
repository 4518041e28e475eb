/*
 * Tests of the proxy trust list and the forwarded header helpers. TrustedProxies::parse turns a
 * comma-separated list of addresses, networks or "*" into a matcher, and trusts checks a peer
 * against it. forwarded_client uses that matcher to pick the client out of a forwarded-for list,
 * and forwarded_scheme reads the scheme from its list.
 */
#include "http/forwarded.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quelm_http {
namespace {

// Records a test failure for a list that does not parse, then returns the parsed value.
TrustedProxies trusted(std::string_view list) {
    auto parsed = TrustedProxies::parse(list);
    EXPECT_TRUE(parsed) << list;
    return parsed.value();
}

struct TrustCase {
    const char* list;
    const char* peer;
    bool trusted;
};

TEST(forwarded_test, trusted_proxies_match_addresses_and_networks) {
    // A /25 covers .0 through .127, so .128 falls outside. An IPv4-mapped IPv6 peer matches a
    // plain IPv4 entry. "*" trusts any address, a peer that is not an address is not trusted, and
    // an empty list trusts nobody.
    const TrustCase cases[] = {
        {"127.0.0.1", "127.0.0.1", true},        {"127.0.0.1", "127.0.0.2", false},
        {"10.0.0.0/8", "10.200.3.4", true},      {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.0/25", "192.168.1.127", true}, {"192.168.1.0/25", "192.168.1.128", false},
        {"::1", "::1", true},                    {"fd00::/8", "fd12::1", true},
        {"fd00::/8", "fe80::1", false},          {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"127.0.0.1, 10.0.0.1", "10.0.0.1", true}, {"*", "203.0.113.9", true},
        {"127.0.0.1", "not-an-address", false},  {"", "127.0.0.1", false},
    };
    for (const TrustCase& c : cases) EXPECT_EQ(trusted(c.list).trusts(c.peer), c.trusted) << c.list << " / " << c.peer;
    // Refused inputs include a prefix longer than 32 bits for IPv4 or 128 bits for IPv6, a
    // non-numeric prefix, and text that is not an address.
    for (const char* bad : {"10.0.0.0/33", "nonsense", "10.0.0.0/x", "::1/129"}) {
        EXPECT_FALSE(TrustedProxies::parse(bad)) << bad;
    }
}

struct ClientCase {
    const char* forwarded_for;
    std::optional<std::string> client;
};

TEST(forwarded_test, the_client_is_the_rightmost_untrusted_entry) {
    const TrustedProxies proxies = trusted("127.0.0.1, 10.0.0.0/8");
    const ClientCase cases[] = {
        {"203.0.113.7", "203.0.113.7"},
        // A client cannot hide behind a forged entry: the proxies append on
        // the right, so the right-most untrusted one is what the first
        // trusted proxy saw.
        {"1.2.3.4, 203.0.113.7, 10.0.0.5", "203.0.113.7"},
        {"203.0.113.7,10.1.1.1 , 127.0.0.1", "203.0.113.7"},
        {"10.0.0.1, 127.0.0.1", "10.0.0.1"},
        {"[2001:db8::1]:4711, 10.0.0.5", "[2001:db8::1]:4711"},
        {" , ", std::nullopt},
        {"", std::nullopt},
    };
    for (const ClientCase& c : cases) EXPECT_EQ(forwarded_client(c.forwarded_for, proxies), c.client) << c.forwarded_for;
}

TEST(forwarded_test, the_scheme_is_the_first_entry_when_it_is_http_or_https) {
    // Only the first element counts. It is trimmed and lowercased, and anything other than http or
    // https gives nullopt.
    EXPECT_EQ(forwarded_scheme("https"), "https");
    EXPECT_EQ(forwarded_scheme("HTTPS, http"), "https");
    EXPECT_EQ(forwarded_scheme(" http "), "http");
    EXPECT_EQ(forwarded_scheme("ftp"), std::nullopt);
    EXPECT_EQ(forwarded_scheme(""), std::nullopt);
}

}  // namespace
}  // namespace quelm_http
