// RequestParser: an HTTP/1.x request parser on top of Beast's basic_parser
// that records the head into a RequestHead (fields in arrival order, names
// unchanged; Beast's own field container would group equal names) and
// passes body bytes to whichever sink the caller has set.
//
// It also refuses what Beast lets through and a server in front of this one
// may read differently, so that both never disagree on where a request
// ends: a Transfer-Encoding (all its fields as one list) that does not name
// chunked exactly once as the final coding (Beast reads such a request as
// bodiless, its body then runs as the next request), any Transfer-Encoding
// on HTTP/1.0, Transfer-Encoding together with Content-Length, a
// Content-Length that is not one plain number or comes twice, obsolete line
// folding (Beast joins the lines), HTTP/1.1 without exactly one Host, a
// Host that names no host, a request target in no form the method allows,
// and lines ended by a bare LF, in the head and in the chunk framing alike
// (Beast waits for a CRLF that never comes), and a chunk extension holding a
// control byte (Beast takes anything but a quote inside a quoted value).
// Beast also lets bytes above 0x7F through in the request target, which
// a URI cannot hold; they are refused too, rather than handed on as a path.
// Beast calls every bad version text bad_version; only a well-formed
// "HTTP/d.d" other than 1.0 and 1.1 keeps that error (an unsupported
// version), anything else becomes malformed_version.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "core/request.hpp"

namespace quelm_core {

enum class RequestError {
    transfer_encoding_not_chunked = 1,
    transfer_encoding_on_http10,
    content_length_with_transfer_encoding,
    target_not_ascii,
    chunked_repeated,
    content_length_invalid,
    content_length_repeated,
    obsolete_line_folding,
    host_missing,
    host_repeated,
    host_invalid,
    target_form_not_allowed,
    bare_line_feed,
    malformed_version,
    chunk_framing_too_long,
    chunk_extension_invalid,
};

std::string_view to_string(RequestError e) noexcept;
const boost::system::error_category& request_error_category() noexcept;
boost::system::error_code make_error_code(RequestError e) noexcept;

// Destination for body bytes while the parser runs. With `out` null the
// bytes are counted and dropped.
struct BodySink {
    std::string* out = nullptr;
    std::size_t room = 0;       // most bytes `out` may still take
    std::size_t delivered = 0;  // bytes taken so far
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    // Head limit max_request_head_size; `body_limit` caps the body (a
    // declared length above it fails when the head completes), unless it
    // is no_body_limit.
    explicit RequestParser(std::uint64_t body_limit = max_buffered_body);

    // Pre-sizes the head's text buffer (the caller knows how much it holds).
    void reserve_head(std::size_t bytes) { head_.reserve(bytes, 16); }
    // Body bytes go to `sink` until it is replaced; without a sink they are
    // not consumed.
    void set_sink(BodySink* sink) noexcept { sink_ = sink; }

    // put() for the head, the only way to feed it: Beast bounds only the
    // bytes of each call, so the total across calls is checked here
    // (error::header_limit beyond max_request_head_size); line folding and
    // bare LFs are found against the bytes of the call.
    std::size_t put_head(boost::asio::const_buffer buffer, boost::beast::error_code& ec);

    // put() for the body. Beast keeps asking for more until a chunk line or
    // the trailers end, however long they grow: beyond
    // max_request_head_size unconsumed bytes, that fails instead.
    std::size_t put_body(boost::asio::const_buffer buffer, boost::beast::error_code& ec);

    // Once is_header_done(): the head, moved out. Call at most once.
    RequestHead take_head();

private:
    using error_code = boost::beast::error_code;
    using field = boost::beast::http::field;
    using verb = boost::beast::http::verb;
    using string_view = boost::beast::string_view;

    void on_request_impl(verb, string_view method, string_view target, int version, error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(field name, string_view name_string, string_view value, error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
    void on_finish_impl(error_code&) override {}

    std::size_t deliver(string_view body) noexcept;
    bool folded(string_view name_string, string_view value) const noexcept;
    void note_transfer_codings(std::string_view list) noexcept;

    // The bytes of the put_head() call under way, to tell values Beast
    // copied out of a folded field from values that lie in the input.
    const char* input_begin_ = nullptr;
    const char* input_end_ = nullptr;
    // Head bytes already scanned for a bare LF while waiting for the rest.
    std::size_t lf_scanned_ = 0;
    // The last body call left exactly a bare last chunk line ("0\r\n")
    // waiting for its trailers.
    bool waiting_after_last_chunk_ = false;

    RequestHead head_;
    BodySink* sink_ = nullptr;
    std::size_t head_bytes_ = 0;
    int version_ = 11;
    bool header_done_ = false;
    bool saw_content_length_ = false;
    bool saw_transfer_encoding_ = false;
    bool final_coding_chunked_ = false;
    unsigned chunked_codings_ = 0;
    unsigned host_fields_ = 0;
    bool saw_upgrade_ = false;
    bool saw_expect_continue_ = false;
};

}  // namespace quelm_core

template <>
struct boost::system::is_error_code_enum<quelm_core::RequestError> : std::true_type {};
