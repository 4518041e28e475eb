// Runs a RequestParser over bytes the way the connection does (the head
// through put_head, the body through put_body with a sink, each in windows of a
// given size) and records what came out, so that two runs can be compared.
#pragma once

#include <boost/beast/http/error.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/request_parser.hpp"

namespace quelm_fuzz {

struct ParseRun {
    boost::system::error_code head_error;  // need_more when the head never completed
    std::optional<quelm_core::RequestHead> head;
    std::vector<std::pair<std::string, std::string>> fields;
    boost::system::error_code body_error;  // need_more when the body never completed
    std::string body;
    std::size_t head_used = 0;  // bytes the head took
    std::size_t body_used = 0;  // bytes the body took
    bool done = false;
};

// Feeds bytes[0, size) growing the window by `step` whenever the parser asks
// for more; returns the bytes used, `ec` the last error (need_more if it
// ran out of input).
template <class Put>
std::size_t feed(std::string_view bytes, std::size_t step, boost::system::error_code& ec, Put& put) {
    const auto more = boost::beast::http::error::need_more;
    std::size_t pos = 0;
    std::size_t end = 0;
    for (;;) {
        if (pos == end) {
            if (end == bytes.size()) {
                ec = more;
                return pos;
            }
            end = std::min(bytes.size(), end + step);
        }
        ec = {};
        const std::size_t n = put(bytes.substr(pos, end - pos), ec);
        pos += n;
        if (ec && ec != more) return pos;
        if (!ec && put.finished()) return pos;
        if (ec == more || n == 0) {
            // The parser wants the bytes it saw and more.
            if (end == bytes.size()) {
                ec = more;
                return pos;
            }
            end = std::min(bytes.size(), end + step);
        }
    }
}

inline ParseRun parse(std::string_view input, std::size_t step, std::uint64_t body_limit) {
    namespace http = boost::beast::http;
    ParseRun run;
    quelm_core::RequestParser parser(body_limit);

    struct HeadPut {
        quelm_core::RequestParser& p;
        std::size_t operator()(std::string_view b, boost::system::error_code& ec) {
            return p.put_head(boost::asio::const_buffer(b.data(), b.size()), ec);
        }
        bool finished() const { return p.is_header_done(); }
    } head_put{parser};
    run.head_used = feed(input, step, run.head_error, head_put);
    if (run.head_error || !parser.is_header_done()) {
        if (!run.head_error) run.head_error = http::error::need_more;
        return run;
    }
    run.head = parser.take_head();
    for (const auto h : *run.head) run.fields.emplace_back(h.name, h.value);

    quelm_core::BodySink sink{&run.body, std::size_t(-1), 0};
    parser.set_sink(&sink);
    struct BodyPut {
        quelm_core::RequestParser& p;
        std::size_t operator()(std::string_view b, boost::system::error_code& ec) {
            if (p.is_done()) return 0;
            return p.put_body(boost::asio::const_buffer(b.data(), b.size()), ec);
        }
        bool finished() const { return p.is_done(); }
    } body_put{parser};
    if (!parser.is_done()) run.body_used = feed(input.substr(run.head_used), step, run.body_error, body_put);
    parser.set_sink(nullptr);
    if (!parser.is_done() && !run.body_error) run.body_error = http::error::need_more;
    run.done = parser.is_done();
    if (sink.delivered != run.body.size()) __builtin_trap();
    return run;
}

}  // namespace quelm_fuzz
