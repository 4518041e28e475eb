// HttpResponse: a fully buffered response (status, ordered headers, body)
// with the canned error answers and the conversion to the wire response.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/shared_bytes.hpp"
#include "http/wire_body.hpp"

namespace quelm_http {

inline constexpr std::string_view not_found_body = "{\"detail\":\"Not Found\"}";
inline constexpr std::string_view internal_error_body = "{\"detail\":\"Internal Server Error\"}";
inline constexpr std::string_view fallback_body = "Internal Server Error";

struct HttpResponse {
    std::vector<Header> headers;
    SharedBytes body;
    std::uint16_t status = 200;

    // Status only: no headers, empty body.
    static HttpResponse with_status(std::uint16_t status) {
        HttpResponse r;
        r.status = status;
        return r;
    }

    static HttpResponse not_found();
    static HttpResponse internal_error();

    HttpResponse header(std::string name, std::string value) &&;
    // Appends content-type application/json and replaces the body by a copy.
    HttpResponse json(std::string_view body) &&;
};

bool is_valid_header_name(std::string_view name) noexcept;
bool is_valid_header_value(std::string_view value) noexcept;

// Never fails: an invalid status (outside 100..999), header name or header
// value yields a plain-text 500 with the fallback body and no headers.
WireResponse into_wire_response(HttpResponse response);

}  // namespace quelm_http
