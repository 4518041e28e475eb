#include "http/status.hpp"

// Beast's string header streams without including <ostream> itself.
#include <ostream>

#include <boost/beast/http/status.hpp>

namespace quelm_http {

std::string_view reason_phrase(unsigned status) noexcept {
    namespace http = boost::beast::http;
    // Where Beast's table still has the RFC 7231 names, lacks a code, or
    // carries codes that only some proxies use.
    switch (status) {
        case 413:
            return "Content Too Large";
        case 418:
            return "I'm a Teapot";
        case 422:
            return "Unprocessable Content";
        case 425:
            return "Too Early";
        case 444:
        case 499:
        case 599:
            return {};
        default:
            break;
    }
    const auto known = http::int_to_status(status);
    if (known == http::status::unknown) return {};
    const auto reason = http::obsolete_reason(known);
    return {reason.data(), reason.size()};
}

}  // namespace quelm_http
