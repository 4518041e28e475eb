// Access log lines as the writer receives them.
#include "core/access_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

struct LineCase {
    const char* name;
    ip::tcp::endpoint peer;
    const char* method;
    const char* target;
    unsigned version;
    std::uint16_t status;
    std::uint64_t body_bytes;
    std::chrono::nanoseconds elapsed;
    const char* expected;
};

TEST(access_log_test, lines_carry_client_request_status_bytes_and_duration) {
    const std::vector<LineCase> cases{
        {"query kept", {ip::make_address("127.0.0.1"), 51234}, "GET", "/items/1?q=x", 11, 200, 53, 1200us,
         R"(127.0.0.1:51234 - "GET /items/1?q=x HTTP/1.1" 200 53 1.2ms)"},
        {"ipv6 in brackets", {ip::make_address("::1"), 8080}, "POST", "/echo", 10, 201, 0, 0ns,
         R"([::1]:8080 - "POST /echo HTTP/1.0" 201 0 0.0ms)"},
        {"long duration", {ip::make_address("10.0.0.255"), 1}, "DELETE", "/", 11, 404, 1ull << 40, 2500ms,
         R"(10.0.0.255:1 - "DELETE / HTTP/1.1" 404 1099511627776 2500.0ms)"},
    };
    std::vector<std::string> written;
    quelm_core::AccessLog log([&written](std::string_view line) { written.emplace_back(line); });
    for (const auto& c : cases) {
        log.record(quelm_core::AccessEntry{c.peer, c.method, c.target, c.version, c.status, c.body_bytes,
                                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(c.elapsed)});
    }
    log.close();
    ASSERT_EQ(written.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(written[i], cases[i].expected) << cases[i].name;
    EXPECT_EQ(log.dropped(), 0u);
}

}  // namespace
