// Access log lines as the writer receives them.
#include "core/access_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// One access line's inputs and the exact line expected; with unix_peer set the peer prints as
// "unix", and a non-empty forwarded value replaces the peer address and port.
struct LineCase {
    const char* name;
    ip::tcp::endpoint peer;
    bool unix_peer;
    const char* forwarded;
    const char* method;
    const char* target;
    // Major times ten plus minor: 11 prints HTTP/1.1 and 10 prints HTTP/1.0.
    unsigned version;
    std::uint16_t status;
    std::uint64_t body_bytes;
    std::chrono::nanoseconds elapsed;
    const char* expected;
};

TEST(access_log_test, lines_carry_client_request_status_bytes_and_duration) {
    // Durations print in milliseconds with one decimal: 1200us gives 1.2ms and 2500ms gives
    // 2500.0ms, and IPv6 peers are bracketed before the port.
    const std::vector<LineCase> cases{
        {"query kept", {ip::make_address("127.0.0.1"), 51234}, false, "", "GET", "/items/1?q=x", 11, 200, 53, 1200us,
         R"(127.0.0.1:51234 - "GET /items/1?q=x HTTP/1.1" 200 53 1.2ms)"},
        {"ipv6 in brackets", {ip::make_address("::1"), 8080}, false, "", "POST", "/echo", 10, 201, 0, 0ns,
         R"([::1]:8080 - "POST /echo HTTP/1.0" 201 0 0.0ms)"},
        {"long duration", {ip::make_address("10.0.0.255"), 1}, false, "", "DELETE", "/", 11, 404, 1ull << 40, 2500ms,
         R"(10.0.0.255:1 - "DELETE / HTTP/1.1" 404 1099511627776 2500.0ms)"},
        {"unix socket peer", {}, true, "", "GET", "/", 11, 200, 2, 1ms, R"(unix - "GET / HTTP/1.1" 200 2 1.0ms)"},
        {"client forwarded by a proxy", {ip::make_address("127.0.0.1"), 40000}, false, "203.0.113.7", "GET", "/", 11,
         200, 0, 0ns, R"(203.0.113.7 - "GET / HTTP/1.1" 200 0 0.0ms)"},
    };
    std::vector<std::string> written;
    quelm_core::AccessLog log([&written](std::string_view line) { written.emplace_back(line); });
    for (const auto& c : cases) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::steady_clock::duration>(c.elapsed);
        log.record(quelm_core::AccessEntry{c.peer, c.unix_peer, c.forwarded, c.method, c.target, c.version, c.status,
                                           c.body_bytes, elapsed});
    }
    // close comes before the checks so every recorded line has reached the writer callback.
    log.close();
    ASSERT_EQ(written.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(written[i], cases[i].expected) << cases[i].name;
    // Five lines are far below the queue's capacity, so none may be dropped.
    EXPECT_EQ(log.dropped(), 0u);
}

// Holds the writer until released.
class WriterGate {
public:
    WriterGate() : opened_(open_.get_future().share()) {}
    // exchange keeps release to one set_value, since a promise throws on a second one and both the
    // test and Opener call release.
    void release() {
        if (!released_.exchange(true)) open_.set_value();
    }
    // Marks that the writer has arrived, then blocks it until release.
    void pass() {
        entered_.fetch_add(1);
        opened_.wait();
    }
    // Polls every millisecond and reports false if the writer never arrived within the limit.
    bool wait_entered(std::chrono::seconds limit) const {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (entered_.load() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        return entered_.load() > 0;
    }

private:
    std::promise<void> open_;
    std::shared_future<void> opened_;
    std::atomic<bool> released_{false};
    std::atomic<int> entered_{0};
};

TEST(access_log_test, lines_beyond_the_queue_are_dropped_and_their_count_reported_at_close) {
    (void)quelm_log::install("quelm_core::access=info,error", false);
    struct DropCase {
        std::size_t beyond_capacity;
        const char* report;
    };
    for (const DropCase c : {DropCase{0, ""}, DropCase{3, "Access log: 3 lines dropped"}}) {
        std::size_t written = 0;
        WriterGate gate;
        // The writer callback blocks at the gate, so lines recorded meanwhile can only pile up in
        // the queue.
        quelm_core::AccessLog blocked([&](std::string_view) {
            gate.pass();
            ++written;
        });
        // Declared after the log: the gate opens before the log joins its writer.
        const struct Opener {
            WriterGate& gate;
            ~Opener() { gate.release(); }
        } open_on_exit{gate};
        const ip::tcp::endpoint peer{ip::make_address("127.0.0.1"), 5};
        const quelm_core::AccessEntry entry{peer, false, {}, "GET", "/", 11, 200, 0, {}};
        // The first line is taken by the writer, which then waits at the gate.
        blocked.record(entry);
        ASSERT_TRUE(gate.wait_entered(20s)) << "the writer never took the line";
        // With the writer stuck on the first line, the queue fills at access_log_capacity lines,
        // and each line past that is dropped and counted.
        for (std::size_t i = 0; i < quelm_core::access_log_capacity + c.beyond_capacity; ++i) blocked.record(entry);
        EXPECT_EQ(blocked.dropped(), c.beyond_capacity);

        gate.release();
        testing::internal::CaptureStdout();
        blocked.close();
        const std::string out = testing::internal::GetCapturedStdout();
        // The line held by the writer plus a full queue are written after release; the dropped
        // lines never reach the writer.
        EXPECT_EQ(written, 1 + quelm_core::access_log_capacity);
        // An empty report means no warning is expected when nothing was dropped.
        if (*c.report == '\0') {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find(std::string(" WARN quelm_core::access: ") + c.report + "\n"), std::string::npos) << out;
        }
    }
}

}  // namespace
