// HttpResponse: a fully buffered response (status, ordered headers, body)
// and the engine's canned answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "http/fields.hpp"

namespace quelm_http {

inline constexpr std::string_view not_found_body = "{\"detail\":\"Not Found\"}";
inline constexpr std::string_view bad_request_body = "{\"detail\":\"Bad Request\"}";
inline constexpr std::string_view not_implemented_body = "{\"detail\":\"Not Implemented\"}";
inline constexpr std::string_view internal_error_body = "{\"detail\":\"Internal Server Error\"}";
inline constexpr std::string_view fallback_body = "Internal Server Error";
inline constexpr std::string_view hello_path = "/api/v1/hello";
inline constexpr std::string_view hello_body = "{\"message\": \"Welcome to Quelm!\"}";

struct HttpResponse {
    std::vector<Header> headers;
    quelm_base::Bytes body;
    std::uint16_t status = 200;

    // Status only: no headers, empty body.
    static HttpResponse with_status(std::uint16_t status) {
        HttpResponse r;
        r.status = status;
        return r;
    }

    // JSON answers with static bodies, never copied.
    static HttpResponse not_found();
    // A request whose path cannot be decoded to text.
    static HttpResponse bad_request();
    // A method outside the nine the engine knows.
    static HttpResponse not_implemented();
    static HttpResponse internal_error();
    static HttpResponse hello();

    HttpResponse header(std::string name, std::string value) &&;
    // Appends content-type application/json and replaces the body by a copy.
    HttpResponse json(std::string_view body) &&;
};

// What is wrong with a response head, if anything.
struct HeadCheck {
    enum class Problem : std::uint8_t { none, invalid_status, invalid_header };
    Problem problem = Problem::none;
    // With invalid_header: the first offending header.
    std::size_t header_index = 0;

    explicit operator bool() const noexcept { return problem == Problem::none; }
};

// Status within 100..999 and every header name a token, every value free of
// control bytes.
HeadCheck check_head(std::uint16_t status, const std::vector<Header>& headers) noexcept;

}  // namespace quelm_http
