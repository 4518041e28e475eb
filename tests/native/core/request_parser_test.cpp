// RequestParser: head capture, framing refusals and body delivery, fed from
// memory in one piece and byte by byte.
#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>

#include <string>
#include <utility>
#include <vector>

#include "core/request_parser.hpp"

namespace {

namespace http = boost::beast::http;
using quelm_core::BodySink;
using quelm_core::RequestError;
using quelm_core::RequestHead;
using quelm_core::RequestParser;
using boost::system::error_code;

struct Fed {
    error_code ec;
    std::size_t used = 0;
};

// Feeds `bytes` until the head is complete or an error other than need_more.
Fed feed_head(RequestParser& parser, std::string_view bytes) {
    Fed out;
    while (out.used < bytes.size() && !parser.is_header_done()) {
        error_code ec;
        const std::size_t n =
            parser.put_head(boost::asio::buffer(bytes.data() + out.used, bytes.size() - out.used), ec);
        out.used += n;
        if (ec == http::error::need_more) return out;
        if (ec) {
            out.ec = ec;
            return out;
        }
        if (n == 0) break;
    }
    return out;
}

// Feeds the body with a sink that takes everything, `step` bytes at a time.
std::string feed_body(RequestParser& parser, std::string_view bytes, std::size_t step, error_code& ec) {
    std::string body;
    BodySink sink{&body, std::size_t(-1), 0};
    parser.set_sink(&sink);
    std::size_t pos = 0;
    std::size_t window = step;
    while (!parser.is_done() && pos < bytes.size()) {
        const std::size_t len = std::min(window, bytes.size() - pos);
        const std::size_t n = parser.put(boost::asio::buffer(bytes.data() + pos, len), ec);
        pos += n;
        if (ec == http::error::need_more) {
            ec = {};
            window += step;  // the parser wants the bytes it saw plus more
            continue;
        }
        if (ec) break;
        window = step;
    }
    parser.set_sink(nullptr);
    return body;
}

std::vector<std::pair<std::string, std::string>> fields_of(const RequestHead& head) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto h : head) out.emplace_back(std::string(h.name), std::string(h.value));
    return out;
}

TEST(request_parser_test, head_keeps_fields_in_order_with_names_unchanged) {
    RequestParser parser;
    const std::string req =
        "PROPFIND /a%20b?x=1&y=%2F HTTP/1.1\r\n"
        "X-B: 1\r\n"
        "host: example\r\n"
        "x-a:  spaced value  \r\n"
        "X-B: 3\r\n"
        "\r\n";
    const Fed fed = feed_head(parser, req);
    ASSERT_FALSE(fed.ec) << fed.ec.message();
    ASSERT_TRUE(parser.is_header_done());
    EXPECT_TRUE(parser.is_done());
    EXPECT_EQ(fed.used, req.size());

    const RequestHead head = parser.take_head();
    EXPECT_EQ(head.method(), "PROPFIND");
    EXPECT_EQ(head.target(), "/a%20b?x=1&y=%2F");
    EXPECT_EQ(head.version(), 11u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"X-B", "1"}, {"host", "example"}, {"x-a", "spaced value"}, {"X-B", "3"}};
    EXPECT_EQ(fields_of(head), expected);
    EXPECT_EQ(head.find("x-b"), std::optional<std::string_view>("1"));
    EXPECT_EQ(head.find("HOST"), std::optional<std::string_view>("example"));
    EXPECT_FALSE(head.find("missing").has_value());
}

struct HeadFlagsCase {
    std::string name;
    std::string request;
    bool keep_alive;
    bool wants_upgrade;
    bool expects_continue;
};

void PrintTo(const HeadFlagsCase& c, std::ostream* os) { *os << c.name; }

class head_flags_test : public ::testing::TestWithParam<HeadFlagsCase> {};

TEST_P(head_flags_test, derived_from_version_and_fields) {
    const HeadFlagsCase& c = GetParam();
    RequestParser parser;
    const Fed fed = feed_head(parser, c.request);
    ASSERT_FALSE(fed.ec) << fed.ec.message();
    ASSERT_TRUE(parser.is_header_done());
    const RequestHead head = parser.take_head();
    EXPECT_EQ(head.keep_alive(), c.keep_alive);
    EXPECT_EQ(head.wants_upgrade(), c.wants_upgrade);
    EXPECT_EQ(head.expects_continue(), c.expects_continue);
}

INSTANTIATE_TEST_SUITE_P(
    cases, head_flags_test,
    ::testing::Values(
        HeadFlagsCase{"http11_default", "GET / HTTP/1.1\r\n\r\n", true, false, false},
        HeadFlagsCase{"http11_close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false, false, false},
        HeadFlagsCase{"http10_default", "GET / HTTP/1.0\r\n\r\n", false, false, false},
        HeadFlagsCase{"http10_keep_alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, false, false},
        HeadFlagsCase{"upgrade", "GET / HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", true, true,
                      false},
        HeadFlagsCase{"upgrade_ignored_on_http10", "GET / HTTP/1.0\r\nUpgrade: websocket\r\n\r\n", false, false,
                      false},
        HeadFlagsCase{"expect_continue", "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n",
                      true, false, true}),
    [](const auto& info) { return info.param.name; });

struct RefusalCase {
    std::string name;
    std::string request;
    error_code expected;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class refusal_test : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(refusal_test, framing_that_allows_smuggling_is_an_error) {
    const RefusalCase& c = GetParam();
    RequestParser parser;
    const Fed fed = feed_head(parser, c.request);
    EXPECT_EQ(fed.ec, c.expected) << fed.ec.message();
}

INSTANTIATE_TEST_SUITE_P(
    cases, refusal_test,
    ::testing::Values(
        RefusalCase{"final_coding_not_chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
                    RequestError::transfer_encoding_not_chunked},
        RefusalCase{"chunked_not_last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
                    RequestError::transfer_encoding_not_chunked},
        RefusalCase{"later_field_not_chunked",
                    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
                    // Beast itself refuses a second field after chunked.
                    http::error::bad_transfer_encoding},
        RefusalCase{"empty_transfer_encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: \r\n\r\n",
                    RequestError::transfer_encoding_not_chunked},
        RefusalCase{"chunked_on_http10", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                    RequestError::transfer_encoding_on_http10},
        RefusalCase{"transfer_encoding_then_length",
                    "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
                    RequestError::content_length_with_transfer_encoding},
        RefusalCase{"chunked_then_length",
                    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
                    http::error::bad_content_length},
        RefusalCase{"length_then_transfer_encoding",
                    "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
                    http::error::bad_transfer_encoding},
        RefusalCase{"length_then_other_coding",
                    "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\nabc",
                    http::error::bad_transfer_encoding},
        RefusalCase{"bad_method", "G(T / HTTP/1.1\r\n\r\n", http::error::bad_method},
        RefusalCase{"http2_version", "GET / HTTP/2.0\r\n\r\n", http::error::bad_version},
        RefusalCase{"raw_utf8_in_path", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", RequestError::target_not_ascii},
        RefusalCase{"raw_byte_in_query", "GET /?q=\xff HTTP/1.1\r\n\r\n", RequestError::target_not_ascii}),
    [](const auto& info) { return info.param.name; });

// A head of exactly `size` bytes (blank line included), in lines of at
// most 400 bytes.
std::string head_of_size(std::size_t size) {
    std::string req = "GET / HTTP/1.1\r\n";
    for (;;) {
        const std::size_t remaining = size - req.size() - 2;
        if (remaining == 0) break;
        const std::size_t line = remaining > 400 ? 200 : remaining;
        req += "X-F: " + std::string(line - 7, 'f') + "\r\n";
    }
    req += "\r\n";
    return req;
}

// Feeds `req` in windows of `step` bytes, as socket reads would arrive.
error_code feed_head_in_steps(RequestParser& parser, const std::string& req, std::size_t step) {
    std::size_t pos = 0;
    std::size_t end = 0;
    while (!parser.is_header_done()) {
        end = std::min(req.size(), end + step);
        error_code ec;
        pos += parser.put_head(boost::asio::buffer(req.data() + pos, end - pos), ec);
        if (ec == http::error::need_more && end < req.size()) continue;
        if (ec) return ec;
    }
    return {};
}

TEST(request_parser_test, head_limit_counts_the_whole_head_however_it_arrives) {
    struct Row {
        std::size_t size;
        bool accepted;
    };
    const std::size_t limit = quelm_core::max_request_head_size;
    for (const Row row : {Row{1000, true}, Row{limit, true}, Row{limit + 1, false}, Row{limit + 5000, false}}) {
        const std::string req = head_of_size(row.size);
        ASSERT_EQ(req.size(), row.size);
        for (std::size_t step : {std::size_t(1000), std::size_t(16 * 1024), req.size()}) {
            RequestParser parser;
            const error_code ec = feed_head_in_steps(parser, req, step);
            if (row.accepted) {
                EXPECT_FALSE(ec) << row.size << " step " << step << ": " << ec.message();
            } else {
                EXPECT_EQ(ec, http::error::header_limit) << row.size << " step " << step;
            }
        }
    }
}

TEST(request_parser_test, declared_length_over_body_limit_fails_at_the_head) {
    RequestParser parser(10);
    EXPECT_EQ(feed_head(parser, "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n").ec, http::error::body_limit);
    RequestParser at_limit(10);
    EXPECT_FALSE(feed_head(at_limit, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n").ec);
}

struct BodyCase {
    std::string name;
    std::string head;
    std::string body_bytes;
    std::string expected;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class body_delivery_test : public ::testing::TestWithParam<BodyCase> {};

TEST_P(body_delivery_test, same_body_whatever_the_feed_size) {
    const BodyCase& c = GetParam();
    for (std::size_t step : {std::size_t(1), std::size_t(3), std::size_t(4096)}) {
        RequestParser parser;
        const Fed fed = feed_head(parser, c.head);
        ASSERT_FALSE(fed.ec) << fed.ec.message();
        ASSERT_TRUE(parser.is_header_done());
        error_code ec;
        const std::string body = feed_body(parser, c.body_bytes, step, ec);
        EXPECT_FALSE(ec) << ec.message() << " step " << step;
        EXPECT_TRUE(parser.is_done()) << "step " << step;
        EXPECT_EQ(body, c.expected) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, body_delivery_test,
    ::testing::Values(BodyCase{"content_length", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", "hello world",
                               "hello world"},
                      BodyCase{"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                               "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", "hello world"},
                      BodyCase{"chunked_with_trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                               "3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n", "abc"}),
    [](const auto& info) { return info.param.name; });

TEST(request_parser_test, trailers_do_not_join_the_head) {
    RequestParser parser;
    ASSERT_FALSE(feed_head(parser, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nA: 1\r\n\r\n").ec);
    error_code ec;
    feed_body(parser, "1\r\nx\r\n0\r\nB: 2\r\n\r\n", 64, ec);
    ASSERT_FALSE(ec) << ec.message();
    const RequestHead head = parser.take_head();
    const std::vector<std::pair<std::string, std::string>> expected = {{"Transfer-Encoding", "chunked"}, {"A", "1"}};
    EXPECT_EQ(fields_of(head), expected);
    EXPECT_TRUE(head.chunked());
}

TEST(request_parser_test, sink_room_limits_what_one_put_takes) {
    RequestParser parser;
    ASSERT_FALSE(feed_head(parser, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n").ec);
    std::string out;
    BodySink sink{&out, 4, 0};
    parser.set_sink(&sink);
    error_code ec;
    const std::string body = "0123456789";
    const std::size_t used = parser.put(boost::asio::buffer(body), ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(out, "0123");
    EXPECT_FALSE(parser.is_done());
}

TEST(request_parser_test, chunked_body_over_limit_fails_while_reading) {
    RequestParser parser(8);
    ASSERT_FALSE(feed_head(parser, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n").ec);
    error_code ec;
    feed_body(parser, "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", 4096, ec);
    EXPECT_EQ(ec, http::error::body_limit);
}

TEST(request_parser_test, error_messages_name_the_problem) {
    EXPECT_EQ(make_error_code(RequestError::transfer_encoding_on_http10).message(),
              "Transfer-Encoding on an HTTP/1.0 request");
    EXPECT_EQ(make_error_code(RequestError::content_length_with_transfer_encoding).message(),
              "both Content-Length and Transfer-Encoding");
    EXPECT_EQ(make_error_code(RequestError::target_not_ascii).message(), "request target with a byte outside ASCII");
    EXPECT_EQ(make_error_code(RequestError::transfer_encoding_not_chunked).category().name(),
              std::string("quelm.request"));
}

}  // namespace
