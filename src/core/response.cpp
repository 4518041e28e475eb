// Response conversions and the canned answers of the connection.
#include "core/response.hpp"

namespace quelm_core {

namespace {

// Both bodies are borrowed, not copied; they point at string literals, which last as long as the
// program.
constexpr std::string_view too_large_body = "{\"detail\":\"Request body too large\"}";
constexpr std::string_view unavailable_body = "Service Unavailable";

}  // namespace

std::string_view to_string(UpgradeError error) noexcept {
    switch (error) {
        case UpgradeError::not_requested: return "the request did not ask to upgrade";
        case UpgradeError::not_switched: return "the response did not switch protocols";
        case UpgradeError::write_failed: return "the connection failed before the upgrade";
    }
    // Reached only for a value outside the three named errors.
    return "upgrade failed";
}

Response box_full_response(quelm_http::HttpResponse response) {
    // Status, headers and body are moved across unchanged; a borrowed body stays borrowed.
    return Response::full(response.status, std::move(response.headers), std::move(response.body));
}

Response payload_too_large_response() {
    // JSON, so the 413 body carries a content type that matches it.
    return Response::full(413, {{"content-type", "application/json"}}, quelm_base::Bytes::borrow(too_large_body));
}

Response service_unavailable_response() {
    // Closing sheds the client's later requests too, until it reconnects.
    return Response::full(503, {{"content-type", "text/plain; charset=utf-8"}, {"connection", "close"}},
                          quelm_base::Bytes::borrow(unavailable_body));
}

}  // namespace quelm_core
