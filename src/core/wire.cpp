// Response validation, framing decisions and head encoding.
#include "core/wire.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>

#include <boost/beast/http/error.hpp>

#include "base/ascii.hpp"
#include "http/status.hpp"

namespace quelm_core {

namespace {

using quelm_base::iequals;

// A head already marked checked skips the second validation.
bool head_valid(const Response& r) noexcept {
    return r.head_checked || static_cast<bool>(quelm_http::check_head(r.status, r.headers));
}

void replace_by_fallback(Response& r) {
    r.status = 500;
    r.headers.clear();
    // The application's headers and body are dropped; the body borrows the static fallback text.
    r.body = quelm_base::Bytes::borrow(quelm_http::fallback_body);
}

void append_decimal(std::string& out, std::uint64_t value) {
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out.append(buf, end);
}

constexpr std::string_view last_chunk = "0\r\n\r\n";
constexpr std::string_view crlf = "\r\n";
constexpr std::string_view crlf_last_chunk = "\r\n0\r\n\r\n";

}  // namespace

// A body over its limit gets the payload-too-large answer, an oversized head 431, an unsupported
// version 505, and any other parse error 400, each with an empty body.
Response answer_to_unreadable_head(const boost::system::error_code& parse_error) {
    namespace http = boost::beast::http;
    if (parse_error == http::error::body_limit) return payload_too_large_response();
    std::uint16_t status = 400;
    if (parse_error == http::error::header_limit) status = 431;
    if (parse_error == http::error::bad_version) status = 505;
    return Response::full(status, {}, quelm_base::Bytes{});
}

boost::asio::awaitable<std::optional<BodyChunk>> CompleteBody::next() {
    std::optional<BodyChunk> out;
    try_next(out);
    co_return out;
}

// Gives the whole body once, as a borrowed view, then nothing; an empty body gives nothing at all.
// It always returns true because the data is already at hand.
bool CompleteBody::try_next(std::optional<BodyChunk>& out) {
    if (given_ || bytes_.empty()) {
        out.reset();
    } else {
        out = BodyChunk::data(quelm_base::Bytes::borrow(bytes_.view()));
    }
    given_ = true;
    return true;
}

void BodyWrite::frame_data(std::string_view head, std::string_view data, bool chunked, bool last) noexcept {
    // Resets the piece list, so each call describes only this write.
    count_ = 0;
    if (!head.empty()) add(head);
    if (chunked) {
        static constexpr char digits[] = "0123456789abcdef";
        char reversed[16];
        std::size_t len = 0;
        std::size_t n = data.size();
        // Hex digits are produced low first, then reversed: 300 gives 'c', '2', '1' and then the
        // line "12c\r\n". A size of 0 still gives "0".
        do {
            reversed[len++] = digits[n & 0xf];
            n >>= 4;
        } while (n != 0);
        size_line_.size = 0;
        while (len > 0) size_line_.text[size_line_.size++] = reversed[--len];
        size_line_.text[size_line_.size++] = '\r';
        size_line_.text[size_line_.size++] = '\n';
        add({size_line_.text, size_line_.size});
    }
    add(data);
    // The last chunk's data is followed by its CRLF and the terminating zero-size chunk in one
    // piece.
    if (chunked) add(last ? crlf_last_chunk : crlf);
}

void BodyWrite::frame_end(std::string_view head, bool chunked) noexcept {
    count_ = 0;
    if (!head.empty()) add(head);
    // A chunked body that ends without data still needs the zero-size chunk.
    if (chunked) add(last_chunk);
}

WirePlan plan_response(Response& response, const WireContext& context) {
    WirePlan plan;
    const std::uint16_t status = response.status;
    bool valid = head_valid(response);
    // A 1xx cannot be the final answer; a 101 only where the switch happens.
    if (valid && status / 100 == 1) valid = status == 101 && context.upgrade_requested;

    // A plain pair rather than an optional: GCC 12 misreports the latter as uninitialised.
    bool has_length = false;
    std::uint64_t app_length = 0;
    bool has_connection = false;
    bool has_date = false;
    bool app_close = false;
    if (valid) {
        for (const auto& [name, value] : response.headers) {
            if (iequals(name, "content-length")) {
                const auto n = quelm_http::parse_content_length(value);
                // Unreadable or conflicting lengths would break the client's framing.
                if (!n || (has_length && app_length != *n)) {
                    valid = false;
                    break;
                }
                has_length = true;
                app_length = *n;
            } else if (iequals(name, "transfer-encoding")) {
                // The application's transfer-encoding is never sent; the framing chosen below
                // decides it.
                plan.drop_transfer_encoding = true;
            } else if (iequals(name, "connection")) {
                has_connection = true;
                app_close = app_close || quelm_http::list_contains(value, "close");
            } else if (iequals(name, "date")) {
                has_date = true;
            }
        }
    }
    if (!valid) {
        replace_by_fallback(response);
        // Whatever was gathered from the rejected headers is discarded along with them.
        plan = WirePlan{};
        plan.replaced = true;
        has_length = false;
        has_connection = has_date = app_close = false;
    }
    plan.add_date = !has_date;

    if (response.status == 101) {
        plan.switching = true;
        plan.add_date = false;
        // Returns before any framing is chosen: after a 101, the connection belongs to the
        // upgraded protocol.
        return plan;
    }

    bool close = !context.keep_alive || app_close;
    const std::uint16_t s = response.status;
    const bool bodiless_status = s / 100 == 1 || s == 204 || s == 304;
    if (context.head_request || bodiless_status) {
        plan.framing = BodyFraming::none;
        // HEAD announces the length a GET would get, when it is known here.
        if (context.head_request && !bodiless_status && !has_length && !response.is_streaming()) {
            plan.add_content_length = true;
            // The body is not streaming here, so its full size is known and is announced.
            plan.length = std::get<0>(response.body).size();
        }
    } else if (has_length) {
        plan.framing = BodyFraming::content_length;
        // The application's own length header stays and is not added again.
        plan.length = app_length;
    } else if (!response.is_streaming()) {
        plan.framing = BodyFraming::content_length;
        plan.length = std::get<0>(response.body).size();
        plan.add_content_length = true;
    } else if (context.version >= 11) {
        plan.framing = BodyFraming::chunked;
        plan.add_chunked = true;
    } else {
        plan.framing = BodyFraming::close_delimited;
        close = true;
    }

    plan.close_after = close;
    // An application's connection header is kept as it is; otherwise close is announced, and
    // keep-alive is announced only for HTTP/1.0, where close is the default.
    if (!has_connection) {
        plan.add_connection_close = close;
        plan.add_connection_keep_alive = !close && context.version < 11;
    }
    return plan;
}

void encode_head(std::string& out, const Response& response, const WirePlan& plan) {
    // The status line always says HTTP/1.1, whatever version the request used.
    out.append("HTTP/1.1 ");
    append_decimal(out, response.status);
    out.push_back(' ');
    out.append(quelm_http::reason_phrase(response.status));
    out.append("\r\n");
    // A length we add leads, as the common frameworks place theirs: the
    // engine's own answers then look like the application's.
    if (plan.add_content_length) {
        out.append("content-length: ");
        append_decimal(out, plan.length);
        out.append("\r\n");
    }
    for (const auto& [name, value] : response.headers) {
        if (plan.drop_transfer_encoding && iequals(name, "transfer-encoding")) continue;
        out.append(name).append(": ").append(value).append("\r\n");
    }
    if (plan.add_date) out.append("date: ").append(http_date_now()).append("\r\n");
    if (plan.add_chunked) out.append("transfer-encoding: chunked\r\n");
    if (plan.add_connection_close) out.append("connection: close\r\n");
    if (plan.add_connection_keep_alive) out.append("connection: keep-alive\r\n");
    out.append("\r\n");
}

std::string_view http_date_now() {
    // Why thread_local: every I/O thread formats its own copy once a second,
    // with no lock and no sharing between threads.
    thread_local std::time_t cached_second = -1;
    thread_local char text[32];
    thread_local std::size_t length = 0;
    const std::time_t now = std::time(nullptr);
    // Formats only when the second changes; the returned view points into the thread's buffer, so
    // a later call in a new second overwrites the text behind it.
    if (now != cached_second) {
        static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::tm tm{};
        gmtime_r(&now, &tm);
        const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                                    tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                                    tm.tm_sec);
        // A formatting failure yields an empty date rather than a negative length.
        length = n > 0 ? static_cast<std::size_t>(n) : 0;
        cached_second = now;
    }
    return {text, length};
}

}  // namespace quelm_core
