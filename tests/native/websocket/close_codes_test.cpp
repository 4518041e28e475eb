#include "websocket/close_codes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace {

namespace ws = boost::beast::websocket;
namespace error = boost::asio::error;

TEST(close_codes_test, how_a_read_ending_reaches_the_application) {
    struct Row {
        boost::system::error_code ec;
        std::uint16_t received;
        bool close_sent;
        std::uint16_t code;
        bool logged;
    };
    for (const Row& row : {
             Row{ws::error::closed, 1001, false, 1001, false},
             Row{ws::error::closed, 4000, false, 4000, false},
             Row{ws::error::closed, 0, false, 1000, false},  // a close frame without a code
             Row{error::operation_aborted, 4000, true, 4000, false},  // the answer to our close
             Row{error::operation_aborted, 0, true, 1006, false},     // no answer came
             Row{error::eof, 0, false, 1006, false},
             Row{error::connection_reset, 0, false, 1006, false},
             Row{ws::error::message_too_big, 0, false, 1009, true},
             Row{ws::error::bad_frame_payload, 0, false, 1007, true},
             Row{ws::error::bad_opcode, 0, false, 1002, true},
             Row{error::no_buffer_space, 0, false, 1006, true},
         }) {
        const quelm_websocket::ReadEnding ending = quelm_websocket::read_ending(row.ec, row.received, row.close_sent);
        EXPECT_EQ(ending.code, row.code) << row.ec.message();
        EXPECT_EQ(ending.log_as_error, row.logged) << row.ec.message();
    }
}

}  // namespace
