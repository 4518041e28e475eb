#include "binding/asgi/websocket_flow.hpp"

#include "base/bytes.hpp"
#include "log/log.hpp"

namespace quelm_binding {

namespace {

constexpr std::string_view log_target = "_quelm_engine::handler";
constexpr std::string_view rejected_body = "WebSocket rejected";

}  // namespace

// Sessions are not served yet: every handshake is answered as a refused
// upgrade.
quelm_core::RequestHandler create_websocket_flow() {
    return quelm_core::make_request_handler(
        [](quelm_core::RequestRecord&&) -> boost::asio::awaitable<quelm_core::Response> {
            quelm_log::log(quelm_log::Level::error, log_target, "WebSocket connection rejected or failed to accept");
            co_return quelm_core::Response::full(400, {}, quelm_base::Bytes::borrow(rejected_body));
        });
}

}  // namespace quelm_binding
