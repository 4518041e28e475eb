/*
 * Checks that check_opening_handshake judges a WebSocket upgrade request and names the first fault
 * it finds. It rejects a method other than GET, an HTTP version other than 1.1, a missing Host,
 * and a missing, repeated or malformed Sec-WebSocket-Key. It also rejects a missing or repeated
 * Sec-WebSocket-Version, and any version other than 13. It then checks that handshake_refusal
 * turns a fault into a response that closes the connection, with status 400 for a bad key and 426
 * for an unsupported version. The 426 response also states the version the server speaks.
 */
#include "websocket/opening_handshake.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using quelm_websocket::HandshakeFault;

// This is a well-formed 24-character base64 key, used for every row that needs a valid key.
constexpr std::string_view sample_key = "dGhlIHNhbXBsZSBub25jZQ==";

// The defaults give a GET over HTTP/1.1, so a row spells out only what it changes. An empty fault
// means the request must be accepted.
struct Row {
    std::string what;
    std::string method = "GET";
    unsigned version = 11;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<HandshakeFault> fault;
};

// The head always targets /ws, so the path plays no part in any verdict.
quelm_core::RequestHead head_of(const Row& row) {
    quelm_core::RequestHead head;
    head.set_request_line(row.method, "/ws", row.version);
    for (const auto& [name, value] : row.fields) head.add_header(name, value);
    return head;
}

// This builds the header list of a valid upgrade except for what the arguments change: an absent
// key or version leaves that header out, and host false drops Host.
std::vector<std::pair<std::string, std::string>> fields(std::optional<std::string> key, std::optional<std::string> version,
                                                        bool host = true) {
    std::vector<std::pair<std::string, std::string>> out;
    if (host) out.emplace_back("Host", "example.com");
    out.emplace_back("Upgrade", "websocket");
    out.emplace_back("Connection", "Upgrade");
    if (key) out.emplace_back("Sec-WebSocket-Key", *key);
    if (version) out.emplace_back("Sec-WebSocket-Version", *version);
    return out;
}

TEST(opening_handshake_test, faults_as_the_protocol_names_them) {
    const std::string key(sample_key);
    auto twice = fields(key, "13");
    // The second key header is in lower case, so repeated fields must be found without regard to
    // the case of their names.
    twice.emplace_back("sec-websocket-key", key);
    auto two_versions = fields(key, "13");
    two_versions.emplace_back("Sec-WebSocket-Version", "13");
    // The checks run in the order the rows suggest: each faulty row breaks exactly one rule of an
    // otherwise valid request. The "key with blanks" row shows that spaces and tabs around the key
    // are ignored. A second version header counts as no_version even when both carry 13.
    const std::vector<Row> rows{
        {"well formed", "GET", 11, fields(key, "13"), std::nullopt},
        {"key with blanks around it", "GET", 11, fields(" " + key + "\t", "13"), std::nullopt},
        {"POST", "POST", 11, fields(key, "13"), HandshakeFault::not_get},
        {"HTTP/1.0", "GET", 10, fields(key, "13"), HandshakeFault::not_http11},
        {"no host", "GET", 11, fields(key, "13", false), HandshakeFault::no_host},
        {"no key", "GET", 11, fields(std::nullopt, "13"), HandshakeFault::bad_key},
        {"empty key", "GET", 11, fields("", "13"), HandshakeFault::bad_key},
        {"short key", "GET", 11, fields("abc", "13"), HandshakeFault::bad_key},
        {"key of 17 bytes", "GET", 11, fields("dGhlIHNhbXBsZSBub25jZTE=", "13"), HandshakeFault::bad_key},
        {"key outside base64", "GET", 11, fields("dGhlIHNhbXBsZSBub25j*Q==", "13"), HandshakeFault::bad_key},
        {"two keys", "GET", 11, twice, HandshakeFault::bad_key},
        {"no version", "GET", 11, fields(key, std::nullopt), HandshakeFault::no_version},
        {"two versions", "GET", 11, two_versions, HandshakeFault::no_version},
        {"version 8", "GET", 11, fields(key, "8"), HandshakeFault::unsupported_version},
    };
    for (const Row& row : rows) {
        const auto checked = quelm_websocket::check_opening_handshake(head_of(row));
        if (row.fault) {
            // ASSERT_FALSE stops the row before error() is read from a result that holds no error.
            ASSERT_FALSE(checked) << row.what;
            EXPECT_EQ(checked.error(), *row.fault) << row.what;
        } else {
            EXPECT_TRUE(checked) << row.what;
        }
    }
}

TEST(opening_handshake_test, refusals_close_and_name_the_version_spoken) {
    const quelm_core::Response bad_key = quelm_websocket::handshake_refusal(HandshakeFault::bad_key);
    EXPECT_EQ(bad_key.status, 400);
    const quelm_core::Response version = quelm_websocket::handshake_refusal(HandshakeFault::unsupported_version);
    EXPECT_EQ(version.status, 426);
    // Names and values are compared exactly, so the refusal must emit header names in lower case.
    const auto has = [](const quelm_core::Response& r, std::string_view name, std::string_view value) {
        for (const auto& [n, v] : r.headers) {
            if (n == name && v == value) return true;
        }
        return false;
    };
    EXPECT_TRUE(has(version, "sec-websocket-version", "13"));
    // Only the version refusal names the supported version, and a bad key does not.
    EXPECT_FALSE(has(bad_key, "sec-websocket-version", "13"));
    EXPECT_TRUE(has(bad_key, "connection", "close"));
    EXPECT_TRUE(has(version, "connection", "close"));
}

}  // namespace
