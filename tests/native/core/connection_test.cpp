// Connection helpers: how an ending error is classified, how addresses are
// printed, and the live-connection slot.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "core/connection.hpp"

namespace {

using quelm_core::ConnectionSlot;
using quelm_core::tcp;

// Only connection reset and broken pipe count as the peer going away; eof, HTTP parse errors, an
// empty code, a refused connect and the engine's own errors do not.
TEST(connection_test, peer_disconnect_classification) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    struct Row {
        boost::system::error_code ec;
        bool peer;
    };
    for (const Row& row : {Row{asio::error::connection_reset, true}, Row{asio::error::broken_pipe, true},
                           Row{http::error::bad_method, false}, Row{http::error::partial_message, false},
                           Row{asio::error::eof, false}, Row{{}, false}, Row{asio::error::connection_refused, false},
                           Row{quelm_core::BodyError::incomplete, false},
                           Row{quelm_core::ConnectionError::response_body_failed, false}}) {
        EXPECT_EQ(quelm_core::is_peer_disconnect(row.ec), row.peer) << row.ec.message();
    }
}

TEST(connection_test, engine_errors_read_as_text) {
    EXPECT_EQ(make_error_code(quelm_core::BodyError::incomplete).message(),
              "connection closed before the request body ended");
    EXPECT_EQ(make_error_code(quelm_core::ConnectionError::response_body_failed).message(),
              "the response body broke off");
    // too_large converts to true, so body errors are nonzero error codes that a plain check on ec
    // catches.
    EXPECT_TRUE(make_error_code(quelm_core::BodyError::too_large)) << "every body error is an error";
}

TEST(connection_test, endpoint_text) {
    namespace ip = boost::asio::ip;
    struct Row {
        tcp::endpoint endpoint;
        std::string text;
    };
    // IPv6 addresses are bracketed so the colon before the port stays unambiguous; IPv4 addresses
    // print bare.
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
        // Creating a slot leaves the counter unchanged; the slot only holds the duty to decrement
        // it once later.
        ConnectionSlot a(counter);
        ConnectionSlot b(std::move(a));
        ConnectionSlot c;
        c = std::move(b);
        EXPECT_EQ(counter->load(), 3u);
        // After two moves only c holds the claim; its first release decrements, and the second
        // does nothing.
        c.release();
        EXPECT_EQ(counter->load(), 2u);
        c.release();
        EXPECT_EQ(counter->load(), 2u);
    }
    // The moved-from slots a and b, and c after release, give nothing back when destroyed.
    EXPECT_EQ(counter->load(), 2u);
    {
        ConnectionSlot d(counter);
    }
    // A slot destroyed without release gives its place back in its destructor.
    EXPECT_EQ(counter->load(), 1u);
}

}  // namespace
