// Request parsing callbacks and the smuggling checks.
#include "core/request_parser.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <string>

#include "base/ascii.hpp"
#include "base/error_category.hpp"
#include "http/fields.hpp"

namespace quelm_core {

namespace {

using quelm_base::iequals;
using quelm_base::trim_blanks;

constexpr char request_category_name[] = "quelm.request";

}  // namespace

std::string_view to_string(RequestError e) noexcept {
    switch (e) {
        case RequestError::transfer_encoding_not_chunked:
            return "Transfer-Encoding whose final coding is not chunked";
        case RequestError::transfer_encoding_on_http10:
            return "Transfer-Encoding on an HTTP/1.0 request";
        case RequestError::content_length_with_transfer_encoding:
            return "both Content-Length and Transfer-Encoding";
        case RequestError::target_not_ascii:
            return "request target with a byte outside ASCII";
    }
    return "request error";
}

const boost::system::error_category& request_error_category() noexcept {
    return quelm_base::enum_category<RequestError, request_category_name>();
}

boost::system::error_code make_error_code(RequestError e) noexcept {
    return quelm_base::make_enum_error_code<RequestError, request_category_name>(e);
}

RequestParser::RequestParser(std::uint64_t body_limit) {
    header_limit(max_request_head_size);
    this->body_limit(body_limit);
}

std::size_t RequestParser::put_head(boost::asio::const_buffer buffer, error_code& ec) {
    const std::size_t used = put(buffer, ec);
    head_bytes_ += used;
    if (ec && ec != boost::beast::http::error::need_more) return used;
    // Complete: its own size counts; incomplete: what is held cannot shrink.
    const std::size_t held = is_header_done() ? head_bytes_ : head_bytes_ + (buffer.size() - used);
    if (held > max_request_head_size) ec = boost::beast::http::error::header_limit;
    return used;
}

RequestHead RequestParser::take_head() {
    head_.set_keep_alive(keep_alive());
    head_.set_wants_upgrade(saw_upgrade_ && version_ >= 11);
    head_.set_expects_continue(saw_expect_continue_ && version_ >= 11);
    const auto length = content_length();
    head_.set_framing(chunked(), length ? std::optional<std::uint64_t>(*length) : std::nullopt);
    return std::move(head_);
}

void RequestParser::on_request_impl(verb, string_view method, string_view target, int version, error_code& ec) {
    // Raw UTF-8 (or any byte above 0x7F) must arrive percent-encoded.
    if (std::any_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
        ec = RequestError::target_not_ascii;
        return;
    }
    version_ = version;
    head_.set_request_line(std::string_view(method.data(), method.size()),
                           std::string_view(target.data(), target.size()), static_cast<unsigned>(version));
}

void RequestParser::on_field_impl(field name, string_view name_string, string_view value, error_code& ec) {
    // Fields after the body are trailers: not part of the head.
    if (header_done_) return;
    const std::string_view v(value.data(), value.size());
    switch (name) {
        case field::transfer_encoding:
            if (version_ < 11) {
                ec = RequestError::transfer_encoding_on_http10;
                return;
            }
            if (saw_content_length_) {
                ec = RequestError::content_length_with_transfer_encoding;
                return;
            }
            saw_transfer_encoding_ = true;
            // Repeated fields form one list: the last field's last coding is final.
            final_coding_chunked_ = iequals(quelm_http::last_list_element(v), "chunked");
            break;
        case field::content_length:
            if (saw_transfer_encoding_) {
                ec = RequestError::content_length_with_transfer_encoding;
                return;
            }
            saw_content_length_ = true;
            break;
        case field::upgrade:
            saw_upgrade_ = saw_upgrade_ || !trim_blanks(v).empty();
            break;
        case field::expect:
            saw_expect_continue_ = iequals(trim_blanks(v), "100-continue");
            break;
        default:
            break;
    }
    head_.add_header(std::string_view(name_string.data(), name_string.size()), v);
}

void RequestParser::on_header_impl(error_code& ec) {
    header_done_ = true;
    if (saw_transfer_encoding_ && !final_coding_chunked_) ec = RequestError::transfer_encoding_not_chunked;
}

std::size_t RequestParser::deliver(string_view body) noexcept {
    if (sink_ == nullptr) return 0;
    std::size_t n = body.size();
    if (sink_->out != nullptr) {
        n = std::min(n, sink_->room - std::min(sink_->room, sink_->delivered));
        sink_->out->append(body.data(), n);
    }
    sink_->delivered += n;
    return n;
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) { return deliver(body); }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) { return deliver(body); }

}  // namespace quelm_core
