#include "http/response.hpp"

#include <array>

namespace quelm_http {

namespace {

constexpr std::string_view content_type = "content-type";
constexpr std::string_view application_json = "application/json";

// RFC 9110 token characters, as a table: header names are checked on every
// response, one byte at a time.
constexpr std::array<bool, 256> tchar_table = [] {
    std::array<bool, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
    return table;
}();

constexpr bool is_tchar(unsigned char c) noexcept { return tchar_table[c]; }

HttpResponse canned(std::uint16_t status, std::string_view body) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back(std::string(content_type), std::string(application_json));
    r.body = SharedBytes::from_static(body);
    return r;
}

}  // namespace

HttpResponse HttpResponse::not_found() { return canned(404, not_found_body); }

HttpResponse HttpResponse::internal_error() { return canned(500, internal_error_body); }

HttpResponse HttpResponse::header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

HttpResponse HttpResponse::json(std::string_view bytes) && {
    headers.emplace_back(std::string(content_type), std::string(application_json));
    body = SharedBytes::copy_of(bytes);
    return std::move(*this);
}

bool is_valid_header_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (!is_tchar(c)) return false;
    }
    return true;
}

// Visible ASCII, space, tab and obs-text; no control characters (CR and LF
// among them, which would let a value inject headers) and no DEL.
bool is_valid_header_value(std::string_view value) noexcept {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

WireResponse into_wire_response(HttpResponse response) {
    bool valid = response.status >= 100 && response.status <= 999;
    for (const auto& [name, value] : response.headers) {
        if (!valid) break;
        valid = is_valid_header_name(name) && is_valid_header_value(value);
    }
    WireResponse wire;
    if (!valid) {
        wire.result(500);
        wire.body() = SharedBytes::from_static(fallback_body);
        return wire;
    }
    wire.result(response.status);
    wire.reserve(response.headers.size());
    for (auto& [name, value] : response.headers) wire.insert(std::move(name), std::move(value));
    wire.body() = std::move(response.body);
    return wire;
}

}  // namespace quelm_http
