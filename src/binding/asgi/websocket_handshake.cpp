#include "binding/asgi/websocket_handshake.hpp"

#include <algorithm>
#include <string>

#include "base/ascii.hpp"
#include "binding/asgi/http_flow.hpp"
#include "http/websocket.hpp"

namespace quelm_binding {

namespace {

constexpr std::string_view protocol_field = "sec-websocket-protocol";
constexpr std::string_view connection_field = "connection";

}  // namespace

std::vector<std::string_view> offered_subprotocols(const quelm_core::RequestHead& head) {
    std::vector<std::string_view> names;
    for (const quelm_core::HeaderView field : head) {
        if (quelm_base::iequals(field.name, protocol_field)) quelm_http::append_list_elements(field.value, names);
    }
    return names;
}

quelm_core::Response handshake_response(const quelm_core::RequestHead& head,
                                        const quelm_channel::ResponseStart& accepted) {
    const std::string_view key = quelm_http::usable_websocket_key(head.find("sec-websocket-key"));
    std::vector<quelm_http::Header> headers{
        {"upgrade", "websocket"},
        {"connection", "upgrade"},
        {"sec-websocket-accept", quelm_http::websocket_accept(key)},
    };
    // A browser fails the connection when the answer names a subprotocol
    // it did not offer, or none when it offered some and the application
    // chose one.
    for (const auto& [name, value] : accepted.headers) {
        if (name != protocol_field) continue;
        const auto offered = offered_subprotocols(head);
        if (std::find(offered.begin(), offered.end(), value) != offered.end()) headers.emplace_back(name, value);
        break;
    }
    return quelm_core::Response::full(101, std::move(headers), quelm_base::Bytes{});
}

quelm_core::Response denial_response(quelm_channel::ResponseStart start, quelm_channel::ConsumerGuard consumer) {
    std::erase_if(start.headers, [](const auto& field) { return quelm_base::iequals(field.first, connection_field); });
    start.headers.emplace_back(connection_field, "close");
    return channel_response(std::move(start), std::move(consumer));
}

}  // namespace quelm_binding
