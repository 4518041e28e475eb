// Connection helpers: how an ending error is classified, how addresses are
// printed, and the live-connection slot.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/connection.hpp"

namespace {

using quelm_core::ConnectionSlot;
using quelm_core::tcp;

TEST(connection_test, peer_disconnect_classification) {
    struct Row {
        std::string text;
        bool peer;
    };
    for (const Row& row : {Row{"Connection reset by peer", true}, Row{"Broken pipe", true},
                           Row{"error: connection reset while reading", true}, Row{"BROKEN PIPE", true},
                           Row{"bad method", false}, Row{"partial message", false}, Row{"End of file", false},
                           Row{"", false}, Row{"connection refused", false}}) {
        EXPECT_EQ(quelm_core::is_peer_disconnect(row.text), row.peer) << row.text;
    }
}

TEST(connection_test, endpoint_text) {
    namespace ip = boost::asio::ip;
    struct Row {
        tcp::endpoint endpoint;
        std::string text;
    };
    for (const Row& row : {Row{{ip::make_address("0.0.0.0"), 8000}, "0.0.0.0:8000"},
                           Row{{ip::make_address("127.0.0.1"), 1}, "127.0.0.1:1"},
                           Row{{ip::make_address("::1"), 8000}, "[::1]:8000"},
                           Row{{ip::make_address("::"), 0}, "[::]:0"},
                           Row{{ip::make_address("fe80::1"), 65535}, "[fe80::1]:65535"}}) {
        EXPECT_EQ(quelm_core::format_endpoint(row.endpoint), row.text);
    }
}

TEST(connection_test, slot_gives_its_place_back_once) {
    auto counter = std::make_shared<std::atomic<std::size_t>>(3);
    {
        ConnectionSlot a(counter);
        ConnectionSlot b(std::move(a));
        ConnectionSlot c;
        c = std::move(b);
        EXPECT_EQ(counter->load(), 3u);
        c.release();
        EXPECT_EQ(counter->load(), 2u);
        c.release();
        EXPECT_EQ(counter->load(), 2u);
    }
    EXPECT_EQ(counter->load(), 2u);
    {
        ConnectionSlot d(counter);
    }
    EXPECT_EQ(counter->load(), 1u);
}

}  // namespace
