/*
 * Checks how read_ending turns the error that ended a session's read, together with the close code
 * received from the peer (0 when there was none), into the close code handed to the application
 * and a flag saying whether the ending is logged as an error. Orderly endings keep the received
 * code or fall back to 1000 or 1006 and are never logged, while protocol faults map to their own
 * codes and are logged.
 */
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
        std::uint16_t code;
        bool logged;
    };
    // A code received from the peer wins whenever one arrived. Without one, a clean close means
    // 1000 and a lost connection means 1006.
    for (const Row& row : {
             Row{ws::error::closed, 1001, 1001, false},
             Row{ws::error::closed, 4000, 4000, false},
             Row{ws::error::closed, 0, 1000, false},  // a close frame without a code
             Row{error::operation_aborted, 4000, 4000, false},  // the answer to our close
             Row{error::operation_aborted, 0, 1006, false},     // no answer came
             Row{error::broken_pipe, 1000, 1000, false},  // gone before reading the answer to its close
             Row{error::eof, 0, 1006, false},
             Row{error::connection_reset, 0, 1006, false},
             Row{ws::error::message_too_big, 0, 1009, true},
             Row{ws::error::bad_frame_payload, 0, 1007, true},
             Row{ws::error::bad_opcode, 0, 1002, true},
             Row{error::no_buffer_space, 0, 1006, true},
         }) {
        // The error's message() is attached to each failure so a failing row can be told apart.
        const quelm_websocket::ReadEnding ending = quelm_websocket::read_ending(row.ec, row.received);
        EXPECT_EQ(ending.code, row.code) << row.ec.message();
        EXPECT_EQ(ending.log_as_error, row.logged) << row.ec.message();
    }
}

}  // namespace
