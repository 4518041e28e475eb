/*
 * Checks a WebSocket upgrade request's method, HTTP version, Host, key and version fields in a
 * fixed order and reports the first fault found, then builds the plain-text refusal for such a
 * fault. Field names are matched without regard to case, and single_value treats a repeated key or
 * version field the same as a missing one. offered_subprotocols collects names from every
 * Sec-WebSocket-Protocol field.
 */
#include "websocket/opening_handshake.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "base/ascii.hpp"
#include "http/websocket.hpp"

namespace quelm_websocket {

namespace {

// A key is 16 random bytes in base64: 22 characters and the padding.
constexpr std::size_t key_length = 24;
// The 22 digits plus these two signs make up the 24 characters of key_length.
constexpr std::string_view key_padding = "==";
constexpr std::string_view supported_version = "13";

bool is_base64_char(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The only value of field `name`; nullopt when it is missing or repeated.
std::optional<std::string_view> single_value(const quelm_core::RequestHead& head, std::string_view name) noexcept {
    std::optional<std::string_view> found;
    for (const quelm_core::HeaderView field : head) {
        if (!quelm_base::iequals(field.name, name)) continue;
        // A second matching field ends the search, so a repeated field reports the same fault as a
        // missing one.
        if (found) return std::nullopt;
        found = quelm_base::trim_blanks(field.value);
    }
    return found;
}

bool is_valid_key(std::string_view key) noexcept {
    // The length and padding are tested first, so only the leading 22 characters need the digit
    // check.
    if (key.size() != key_length || !key.ends_with(key_padding)) return false;
    const std::string_view digits = key.substr(0, key_length - key_padding.size());
    return std::all_of(digits.begin(), digits.end(), is_base64_char);
}

}  // namespace

std::string_view to_string(HandshakeFault fault) noexcept {
    switch (fault) {
        case HandshakeFault::not_get: return "WebSocket upgrade needs the GET method";
        case HandshakeFault::not_http11: return "WebSocket upgrade needs HTTP/1.1";
        case HandshakeFault::no_host: return "Missing Host header";
        case HandshakeFault::bad_key: return "Missing or invalid Sec-WebSocket-Key header";
        case HandshakeFault::no_version: return "Missing or repeated Sec-WebSocket-Version header";
        case HandshakeFault::unsupported_version: return "Unsupported WebSocket version";
    }
    // Reached only for a value outside the listed enumerators.
    return "Invalid WebSocket handshake";
}

std::vector<std::string_view> offered_subprotocols(const quelm_core::RequestHead& head) {
    std::vector<std::string_view> names;
    for (const quelm_core::HeaderView field : head) {
        // Each matching field is passed in request order, so names spread over several fields keep
        // the client's order.
        if (quelm_base::iequals(field.name, "sec-websocket-protocol")) quelm_http::append_list_elements(field.value, names);
    }
    return names;
}

quelm_base::Status<HandshakeFault> check_opening_handshake(const quelm_core::RequestHead& head) noexcept {
    using Fault = quelm_base::Err<HandshakeFault>;
    // The order of these checks decides which fault is reported: a POST with no Host reports
    // not_get.
    if (head.method() != "GET") return Fault{HandshakeFault::not_get};
    if (head.version() < 11) return Fault{HandshakeFault::not_http11};
    if (!head.find("host")) return Fault{HandshakeFault::no_host};
    const auto key = single_value(head, "sec-websocket-key");
    if (!key || !is_valid_key(*key)) return Fault{HandshakeFault::bad_key};
    const auto version = single_value(head, "sec-websocket-version");
    if (!version) return Fault{HandshakeFault::no_version};
    // The trimmed value must equal "13" exactly, so a list such as "13, 8" is refused.
    if (*version != supported_version) return Fault{HandshakeFault::unsupported_version};
    return quelm_base::Ok{};
}

quelm_core::Response handshake_refusal(HandshakeFault fault) {
    const std::string_view text = to_string(fault);
    const bool unsupported = fault == HandshakeFault::unsupported_version;
    std::vector<quelm_http::Header> headers{{"content-type", "text/plain; charset=utf-8"}, {"connection", "close"}};
    // Only the 426 names the supported version, so the client can retry with it.
    if (unsupported) headers.emplace_back("sec-websocket-version", std::string(supported_version));
    // Borrowing is possible because to_string returns string literals, which live for the whole
    // program.
    return quelm_core::Response::full(unsupported ? 426 : 400, std::move(headers), quelm_base::Bytes::borrow(text));
}

}  // namespace quelm_websocket
