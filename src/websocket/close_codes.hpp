// How a read that ended is told to the application: the code of its
// disconnect event, and whether the ending is worth an error log.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>

namespace quelm_websocket {

struct ReadEnding {
    std::uint16_t code;
    // A fault of the connection or the client's protocol, logged as a read
    // error; a client that closed or vanished is not.
    bool log_as_error;
};

// `received_code` is the code of the client's close frame (0 when it
// carried none or none came).
ReadEnding read_ending(const boost::system::error_code& ec, std::uint16_t received_code) noexcept;

}  // namespace quelm_websocket
