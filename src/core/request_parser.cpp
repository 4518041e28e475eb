// Request parsing callbacks and the smuggling checks.
#include "core/request_parser.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/ascii.hpp"
#include "base/error_category.hpp"
#include "http/fields.hpp"
#include "http/target.hpp"

namespace quelm_core {

namespace {

using quelm_base::iequals;
using quelm_base::trim_blanks;

constexpr char request_category_name[] = "quelm.request";

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// method SP target SP "HTTP/" DIGIT "." DIGIT CRLF, of a major version
// other than 1 (one this server does not speak, 505); a 1.x it does not
// know is a bad request like any other garbled version. Neither method nor
// target holds a space, so the version is what follows the second one.
bool other_major_version(std::string_view bytes) noexcept {
    const auto lf = bytes.find('\n');
    if (lf == std::string_view::npos || lf == 0 || bytes[lf - 1] != '\r') return false;
    const std::string_view line = bytes.substr(0, lf - 1);
    if (std::count(line.begin(), line.end(), ' ') != 2) return false;
    const std::string_view version = line.substr(line.rfind(' ') + 1);
    return version.size() == 8 && version.starts_with("HTTP/") && is_digit(version[5]) && version[5] != '1' &&
           version[6] == '.' && is_digit(version[7]);
}

// Index of the first LF in bytes[from, size) that no CR precedes, or npos.
std::size_t find_bare_lf(std::string_view bytes, std::size_t from) noexcept {
    for (auto lf = bytes.find('\n', from); lf != std::string_view::npos; lf = bytes.find('\n', lf + 1)) {
        if (lf == 0 || bytes[lf - 1] != '\r') return lf;
    }
    return std::string_view::npos;
}

bool is_plain_number(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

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
        case RequestError::chunked_repeated:
            return "Transfer-Encoding naming chunked more than once";
        case RequestError::content_length_invalid:
            return "Content-Length that is not one decimal number";
        case RequestError::content_length_repeated:
            return "more than one Content-Length field";
        case RequestError::obsolete_line_folding:
            return "header field folded over several lines";
        case RequestError::host_missing:
            return "HTTP/1.1 request without Host";
        case RequestError::host_repeated:
            return "more than one Host field";
        case RequestError::host_invalid:
            return "Host that is no host and port";
        case RequestError::target_form_not_allowed:
            return "request target in no form the method allows";
        case RequestError::bare_line_feed:
            return "line ended by a bare LF";
        case RequestError::malformed_version:
            return "malformed HTTP version";
        case RequestError::chunk_framing_too_long:
            return "chunk line or trailers longer than a head may be";
        case RequestError::chunk_extension_invalid:
            return "chunk extension with a control character";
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
    // Beast takes "no limit" as an empty optional.
    if (body_limit == no_body_limit) {
        this->body_limit(boost::none);
    } else {
        this->body_limit(body_limit);
    }
}

std::size_t RequestParser::put_head(boost::asio::const_buffer buffer, error_code& ec) {
    const std::string_view bytes(static_cast<const char*>(buffer.data()), buffer.size());
    input_begin_ = bytes.data();
    input_end_ = bytes.data() + bytes.size();
    const std::size_t used = put(buffer, ec);
    input_begin_ = input_end_ = nullptr;
    head_bytes_ += used;
    if (ec == boost::beast::http::error::bad_version && !is_header_done() && !other_major_version(bytes)) {
        ec = RequestError::malformed_version;
    }
    if (ec == boost::beast::http::error::need_more && !is_header_done()) {
        // Beast waits for CRLF CRLF before it parses a line: a head ended by
        // bare LFs would be waited on until the peer gives up. Beast consumes
        // nothing of an incomplete head, so the scan resumes where it ended.
        if (find_bare_lf(bytes, lf_scanned_) != std::string_view::npos) {
            ec = RequestError::bare_line_feed;
            return used;
        }
        lf_scanned_ = bytes.size();
    }
    if (ec && ec != boost::beast::http::error::need_more) return used;
    // Complete: its own size counts; incomplete: what is held cannot shrink.
    const std::size_t held = is_header_done() ? head_bytes_ : head_bytes_ + (buffer.size() - used);
    if (held > max_request_head_size) ec = boost::beast::http::error::header_limit;
    return used;
}

std::size_t RequestParser::put_body(boost::asio::const_buffer buffer, error_code& ec) {
    // Beast takes a bare last chunk line back only with at least two new
    // bytes behind it (it asserts so); one byte cannot end the trailers
    // anyway, so it waits with the rest.
    constexpr std::string_view bare_last_chunk = "0\r\n";
    if (waiting_after_last_chunk_ && buffer.size() == bare_last_chunk.size() + 1) {
        const char after = static_cast<const char*>(buffer.data())[bare_last_chunk.size()];
        ec = after == '\n' ? error_code(RequestError::bare_line_feed) : boost::beast::http::error::need_more;
        return 0;
    }
    const std::size_t used = put(buffer, ec);
    const std::string_view left(static_cast<const char*>(buffer.data()) + used, buffer.size() - used);
    waiting_after_last_chunk_ = ec == boost::beast::http::error::need_more && left == bare_last_chunk;
    if (ec != boost::beast::http::error::need_more) return used;
    if (left.size() > max_request_head_size) {
        ec = RequestError::chunk_framing_too_long;
    } else if (find_bare_lf(left, 0) != std::string_view::npos) {
        // What Beast has not taken is chunk framing (a size line, the last
        // chunk, trailers), never chunk data: a bare LF there ends a line
        // Beast would wait on for ever.
        ec = RequestError::bare_line_feed;
    }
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

void RequestParser::on_request_impl(verb method_verb, string_view method, string_view target, int version,
                                    error_code& ec) {
    const std::string_view t(target.data(), target.size());
    // Raw UTF-8 (or any byte above 0x7F) must arrive percent-encoded.
    if (std::any_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
        ec = RequestError::target_not_ascii;
        return;
    }
    // CONNECT's authority-form is not served: this is no proxy.
    const quelm_http::TargetForm form = quelm_http::target_form(t);
    const bool allowed = form == quelm_http::TargetForm::origin || form == quelm_http::TargetForm::absolute ||
                         (form == quelm_http::TargetForm::asterisk && method_verb == verb::options);
    if (!allowed) {
        ec = RequestError::target_form_not_allowed;
        return;
    }
    version_ = version;
    head_.set_request_line(std::string_view(method.data(), method.size()),
                           std::string_view(target.data(), target.size()), static_cast<unsigned>(version));
}

void RequestParser::on_field_impl(field name, string_view name_string, string_view value, error_code& ec) {
    // Fields after the body are trailers: not part of the head.
    if (header_done_) return;
    if (folded(name_string, value)) {
        ec = RequestError::obsolete_line_folding;
        return;
    }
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
            note_transfer_codings(v);
            break;
        case field::content_length:
            if (saw_transfer_encoding_) {
                ec = RequestError::content_length_with_transfer_encoding;
                return;
            }
            if (saw_content_length_) {
                ec = RequestError::content_length_repeated;
                return;
            }
            // Beast takes "5, 5" as 5; a server in front may not.
            if (!is_plain_number(v)) {
                ec = RequestError::content_length_invalid;
                return;
            }
            saw_content_length_ = true;
            break;
        case field::host:
            if (!quelm_http::is_valid_host(v)) {
                ec = RequestError::host_invalid;
                return;
            }
            ++host_fields_;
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
    if (saw_transfer_encoding_) {
        if (chunked_codings_ > 1) {
            ec = RequestError::chunked_repeated;
            return;
        }
        // chunked() too: Beast must frame the body the way this check reads it.
        if (!final_coding_chunked_ || !chunked()) {
            ec = RequestError::transfer_encoding_not_chunked;
            return;
        }
    }
    if (host_fields_ > 1) {
        ec = RequestError::host_repeated;
    } else if (host_fields_ == 0 && version_ >= 11) {
        ec = RequestError::host_missing;
    }
}

// Repeated fields form one list: the last field's last coding is final.
void RequestParser::note_transfer_codings(std::string_view list) noexcept {
    bool any = false;
    bool last_chunked = false;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view coding = trim_blanks(list.substr(0, comma));
        if (!coding.empty()) {
            any = true;
            last_chunked = iequals(coding, "chunked");
            if (last_chunked) ++chunked_codings_;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    if (any) final_coding_chunked_ = last_chunked;
}

// Beast joins folded lines into a buffer of its own, or, when the first
// line is empty, hands on the value from a continuation line; either way
// the value does not follow the name on its line within the input.
bool RequestParser::folded(string_view name_string, string_view value) const noexcept {
    const auto at = [](const char* p) { return reinterpret_cast<std::uintptr_t>(p); };
    const char* name_end = name_string.data() + name_string.size();
    if (input_begin_ == nullptr || at(value.data()) < at(name_end) ||
        at(value.data()) + value.size() > at(input_end_)) {
        return true;
    }
    // Between the name and its value: the colon and blanks only.
    return !std::all_of(name_end + 1, value.data(), is_blank);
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

// Within quotes Beast takes any byte but the quote (a backslash escapes
// the next one); outside them it already holds to tokens.
void RequestParser::on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) {
    const auto control = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    };
    if (std::any_of(extensions.begin(), extensions.end(), control)) ec = RequestError::chunk_extension_invalid;
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) { return deliver(body); }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) { return deliver(body); }

}  // namespace quelm_core
