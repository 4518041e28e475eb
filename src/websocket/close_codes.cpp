#include "websocket/close_codes.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace quelm_websocket {

namespace {

namespace ws = boost::beast::websocket;

bool peer_vanished(const boost::system::error_code& ec) noexcept {
    namespace error = boost::asio::error;
    return ec == error::eof || ec == error::connection_reset || ec == error::broken_pipe ||
           ec == error::operation_aborted || ec == error::connection_aborted;
}

}  // namespace

ReadEnding read_ending(const boost::system::error_code& ec, std::uint16_t received_code) noexcept {
    // The client closed with a code: whatever ended the read afterwards (the
    // answer to our close, a client that left without reading the answer to
    // its own), that is how the connection ended.
    if (received_code != ws::close_code::none) return {received_code, false};
    // A close frame without a code counts as a normal close.
    if (ec == ws::error::closed) return {1000, false};
    // Beast has already sent the matching close frame for these.
    if (ec == ws::error::message_too_big) return {ws::close_code::too_big, true};
    if (ec == ws::error::bad_frame_payload) return {ws::close_code::bad_payload, true};
    if (ec == ws::condition::protocol_violation) return {ws::close_code::protocol_error, true};
    // Gone without a close frame: the abnormal closure code, which never
    // travels on the wire.
    return {1006, !peer_vanished(ec)};
}

}  // namespace quelm_websocket
