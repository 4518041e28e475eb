// Response framing on the wire: validation of what the handler returned,
// the choice of body framing and the encoding of the response head. Kept
// free of sockets so the rules can be checked on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/response.hpp"

namespace quelm_core {

// What the writer knows about the request being answered.
struct WireContext {
    unsigned version = 11;
    bool head_request = false;
    // The request allows keeping the connection, and the server agrees.
    bool keep_alive = true;
    bool upgrade_requested = false;
};

enum class BodyFraming : std::uint8_t {
    none,             // no body bytes at all (HEAD, 1xx, 204, 304)
    content_length,   // exactly `length` bytes
    chunked,          // chunked transfer coding
    close_delimited,  // raw bytes until the connection closes
};

struct WirePlan {
    BodyFraming framing = BodyFraming::none;
    std::uint64_t length = 0;
    bool close_after = false;
    // A 101 that hands the connection over once the head is written.
    bool switching = false;
    // The response was invalid and has been replaced by the 500 fallback.
    bool replaced = false;
    // Framing headers added by the writer and headers of the response that
    // the writer leaves out.
    bool add_content_length = false;
    bool add_chunked = false;
    bool add_connection_close = false;
    bool add_connection_keep_alive = false;
    bool add_date = false;
    bool drop_transfer_encoding = false;
};

// Validates `response` (status 100..999, a 1xx only as a 101 to an upgrade
// request, header names and values, a readable content-length) and replaces
// it in place by the plain-text 500 fallback when it fails; then decides the
// framing. An application's content-length is kept as sent; a
// transfer-encoding it set is dropped, the writer choosing the coding.
WirePlan plan_response(Response& response, const WireContext& context);

// Appends the status line, the response's headers in order and the headers
// the plan adds, then the blank line.
void encode_head(std::string& out, const Response& response, const WirePlan& plan);

// "HTTP-date" of RFC 9110 for the current second, cached per thread.
std::string_view http_date_now();

}  // namespace quelm_core
