/*
 * Builds the canned JSON responses and the chaining setters, and validates a response head. The
 * canned answers share one helper that sets the status, a JSON content-type and the body.
 */
#include "http/response.hpp"

#include "http/status.hpp"

namespace quelm_http {

namespace {

constexpr std::string_view content_type = "content-type";
constexpr std::string_view application_json = "application/json";

// Each body passed here is one of the static constants from response.hpp, which outlives any
// response borrowing it.
HttpResponse canned(std::uint16_t status, std::string_view body) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back(std::string(content_type), std::string(application_json));
    r.body = quelm_base::Bytes::borrow(body);
    return r;
}

}  // namespace

HttpResponse HttpResponse::not_found() { return canned(404, not_found_body); }

HttpResponse HttpResponse::bad_request() { return canned(400, bad_request_body); }

HttpResponse HttpResponse::not_implemented() { return canned(501, not_implemented_body); }

HttpResponse HttpResponse::internal_error() { return canned(500, internal_error_body); }

HttpResponse HttpResponse::hello() { return canned(200, hello_body); }

// Rvalue-qualified so calls chain on a temporary, e.g.
// HttpResponse::with_status(201).header(...).json(...), moving the response through each step.
HttpResponse HttpResponse::header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

HttpResponse HttpResponse::json(std::string_view bytes) && {
    headers.emplace_back(std::string(content_type), std::string(application_json));
    body = quelm_base::Bytes(std::string(bytes));
    return std::move(*this);
}

// The status is checked first; otherwise the first bad header's index is reported, and an
// all-valid head yields the default, which converts to true.
HeadCheck check_head(std::uint16_t status, const std::vector<Header>& headers) noexcept {
    if (!is_valid_status(status)) return {HeadCheck::Problem::invalid_status, 0};
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (!is_valid_header_name(headers[i].first) || !is_valid_header_value(headers[i].second)) {
            return {HeadCheck::Problem::invalid_header, i};
        }
    }
    return {};
}

}  // namespace quelm_http
