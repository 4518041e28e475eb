/*
 * Turns the application's refusal start into an HTTP response that always closes the connection.
 */
#include "binding/asgi/websocket_handshake.hpp"

#include "base/ascii.hpp"
#include "binding/asgi/http_flow.hpp"

namespace quelm_binding {

namespace {

constexpr std::string_view connection_field = "connection";

}  // namespace

quelm_core::Response denial_response(quelm_channel::ResponseStart start, quelm_channel::ConsumerGuard consumer) {
    // The case-insensitive match drops every Connection field the application gave, so only the
    // "close" added below remains.
    std::erase_if(start.headers, [](const auto& field) { return quelm_base::iequals(field.first, connection_field); });
    start.headers.emplace_back(connection_field, "close");
    return channel_response(std::move(start), std::move(consumer));
}

}  // namespace quelm_binding
