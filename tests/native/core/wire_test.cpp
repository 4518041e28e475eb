// Response validation, framing choice and head encoding.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/wire.hpp"

namespace {

using quelm_core::BodyChunk;
using quelm_core::BodyFraming;
using quelm_core::BodySource;
using quelm_core::Response;
using quelm_core::WireContext;
using quelm_core::WirePlan;
using quelm_http::Header;
using quelm_base::Bytes;

// An empty streaming body: next yields no chunk, so the writer sees a stream of unknown length
// that ends at once.
class NoSource final : public BodySource {
public:
    boost::asio::awaitable<std::optional<BodyChunk>> next() override { co_return std::nullopt; }
};

// Chooses which Response constructor make_response uses.
enum class BodyKind { full, streaming };

// One framing expectation: the request context and the response's status, headers and body kind,
// then the plan fields expected for them.
struct FramingCase {
    std::string name;
    WireContext context;
    std::uint16_t status;
    std::vector<Header> headers;
    BodyKind body;
    BodyFraming framing;
    // Checked only when framing is content_length.
    std::uint64_t length;
    bool close_after;
    // Framing and connection headers the writer adds, in order.
    std::vector<std::string> added;
};

// gtest calls this to print a case in failure messages, showing the name rather than the struct's
// raw bytes.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

Response make_response(const FramingCase& c) {
    // Full bodies are always the five bytes "hello", so an added length reads 5 unless the headers
    // give one.
    if (c.body == BodyKind::full) return Response::full(c.status, c.headers, Bytes::borrow("hello"));
    return Response::streaming(c.status, c.headers, std::make_unique<NoSource>());
}

// The header lines of an encoded head after the status line, minus date.
std::vector<std::string> header_lines(const std::string& head) {
    // Starts after the first CRLF, skipping the status line, and stops at the empty line that ends
    // the head: "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ndate: D\r\nx: 1\r\n\r\n" gives
    // {"content-length: 5", "x: 1"}. Only the lowercase "date: " prefix is dropped, so an
    // application's "Date" line stays.
    std::vector<std::string> out;
    std::size_t pos = head.find("\r\n") + 2;
    for (;;) {
        const std::size_t end = head.find("\r\n", pos);
        // end == pos is the empty line; npos covers a head cut short.
        if (end == pos || end == std::string::npos) break;
        std::string line = head.substr(pos, end - pos);
        if (!line.starts_with("date: ")) out.push_back(std::move(line));
        pos = end + 2;
    }
    return out;
}

class framing_test : public ::testing::TestWithParam<FramingCase> {};

TEST_P(framing_test, plan_and_added_headers) {
    const FramingCase& c = GetParam();
    Response r = make_response(c);
    // plan_response may rewrite r in place, so the head below is encoded from the same object.
    const WirePlan plan = plan_response(r, c.context);
    // None of these cases is invalid, so none may be swapped for the fallback 500.
    EXPECT_FALSE(plan.replaced);
    EXPECT_EQ(plan.framing, c.framing);
    if (c.framing == BodyFraming::content_length) {
        EXPECT_EQ(plan.length, c.length);
    }
    EXPECT_EQ(plan.close_after, c.close_after);

    std::string head;
    encode_head(head, r, plan);
    // An added length leads; the other added headers follow the response's.
    std::vector<std::string> expected;
    auto added = c.added.begin();
    // For full_body_gets_length the expected lines are "content-length: 5" then "x: 1".
    if (added != c.added.end() && added->starts_with("content-length:")) expected.push_back(*added++);
    for (const auto& [n, v] : c.headers) {
        // The application's transfer-encoding is never written as given; the writer's own, when
        // framing needs it, comes among the added lines.
        if (n != "transfer-encoding") expected.push_back(n + ": " + v);
    }
    expected.insert(expected.end(), added, c.added.end());
    EXPECT_EQ(header_lines(head), expected);
}

// The four fields, judged by these constants and the cases: HTTP version times ten, a HEAD
// request, a client keeping the connection, and a request for an upgrade.
const WireContext http11{11, false, true, false};
const WireContext http11_close{11, false, false, false};
const WireContext http10{10, false, false, false};
const WireContext http10_keep{10, false, true, false};
const WireContext head11{11, true, true, false};

// An application length is kept even when it differs from the body; a streaming HTTP/1.0 answer
// ends at close despite keep-alive; HEAD announces a full body's length but sends none; 204 and
// 304 get no framing header.
INSTANTIATE_TEST_SUITE_P(
    cases, framing_test,
    ::testing::Values(
        FramingCase{"full_body_gets_length", http11, 200, {{"x", "1"}}, BodyKind::full, BodyFraming::content_length,
                    5, false, {"content-length: 5"}},
        FramingCase{"streaming_http11_is_chunked", http11, 200, {}, BodyKind::streaming, BodyFraming::chunked, 0,
                    false, {"transfer-encoding: chunked"}},
        FramingCase{"streaming_http10_is_close_delimited", http10_keep, 200, {}, BodyKind::streaming,
                    BodyFraming::close_delimited, 0, true, {"connection: close"}},
        FramingCase{"app_length_kept_for_streaming", http11, 200, {{"Content-Length", "6"}}, BodyKind::streaming,
                    BodyFraming::content_length, 6, false, {}},
        FramingCase{"app_length_kept_even_if_it_differs", http11, 200, {{"content-length", "3"}}, BodyKind::full,
                    BodyFraming::content_length, 3, false, {}},
        FramingCase{"app_transfer_encoding_replaced", http11, 200, {{"transfer-encoding", "chunked"}},
                    BodyKind::streaming, BodyFraming::chunked, 0, false, {"transfer-encoding: chunked"}},
        FramingCase{"close_requested", http11_close, 200, {}, BodyKind::full, BodyFraming::content_length, 5, true,
                    {"content-length: 5", "connection: close"}},
        FramingCase{"http10_keep_alive_says_so", http10_keep, 200, {}, BodyKind::full, BodyFraming::content_length,
                    5, false, {"content-length: 5", "connection: keep-alive"}},
        FramingCase{"http10_plain_closes", http10, 200, {}, BodyKind::full, BodyFraming::content_length, 5, true,
                    {"content-length: 5", "connection: close"}},
        FramingCase{"app_connection_close_honoured", http11, 200, {{"Connection", "close"}}, BodyKind::full,
                    BodyFraming::content_length, 5, true, {"content-length: 5"}},
        FramingCase{"head_announces_length", head11, 200, {}, BodyKind::full, BodyFraming::none, 0, false,
                    {"content-length: 5"}},
        FramingCase{"head_streaming_adds_nothing", head11, 200, {}, BodyKind::streaming, BodyFraming::none, 0, false,
                    {}},
        FramingCase{"no_content", http11, 204, {}, BodyKind::full, BodyFraming::none, 0, false, {}},
        FramingCase{"not_modified", http11, 304, {{"etag", "\"x\""}}, BodyKind::streaming, BodyFraming::none, 0,
                    false, {}}),
    [](const auto& info) { return info.param.name; });

// A response plan_response must reject.
struct InvalidCase {
    std::string name;
    WireContext context;
    std::uint16_t status;
    std::vector<Header> headers;
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class fallback_test : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(fallback_test, invalid_response_becomes_plain_500) {
    const InvalidCase& c = GetParam();
    // The body is a borrowed "body"; after replacement neither it nor the headers may remain.
    Response r = Response::full(c.status, c.headers, Bytes::borrow("body"));
    const WirePlan plan = plan_response(r, c.context);
    EXPECT_TRUE(plan.replaced);
    // The response is rewritten in place: status 500, no headers, and the fallback body borrowed
    // rather than copied.
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.headers.empty());
    ASSERT_FALSE(r.is_streaming());
    EXPECT_EQ(std::get<0>(r.body).view(), quelm_http::fallback_body);
    EXPECT_TRUE(std::get<0>(r.body).is_borrowed());
    EXPECT_EQ(plan.framing, BodyFraming::content_length);
    // Framed by length with the fallback body's size, as for any full body.
    EXPECT_EQ(plan.length, quelm_http::fallback_body.size());
}

// Rejected: statuses below 100 or above 999, an informational 103, a 101 without an upgrade
// request, line breaks in values, bad or empty header names, lengths that aren't plain digits, and
// two different lengths.
INSTANTIATE_TEST_SUITE_P(
    cases, fallback_test,
    ::testing::Values(InvalidCase{"status_99", http11, 99, {}}, InvalidCase{"status_1000", http11, 1000, {}},
                      InvalidCase{"informational_103", http11, 103, {}},
                      InvalidCase{"switching_without_upgrade_request", http11, 101, {}},
                      InvalidCase{"newline_in_value", http11, 200, {{"x", "a\nb"}}},
                      InvalidCase{"space_in_name", http11, 200, {{"bad name", "v"}}},
                      InvalidCase{"empty_name", http11, 200, {{"", "v"}}},
                      InvalidCase{"unreadable_length", http11, 200, {{"content-length", "12abc"}}},
                      InvalidCase{"signed_length", http11, 200, {{"content-length", "+5"}}},
                      InvalidCase{"conflicting_lengths", http11, 200, {{"content-length", "5"}, {"content-length", "6"}}}),
    [](const auto& info) { return info.param.name; });

TEST(wire_test, switching_protocols_head_is_sent_as_given) {
    Response r = Response::full(101, {{"upgrade", "websocket"}, {"connection", "upgrade"}}, Bytes{});
    // With the last context flag set, 101 is planned as a protocol switch instead of being
    // rejected.
    const WirePlan plan = plan_response(r, WireContext{11, false, true, true});
    EXPECT_TRUE(plan.switching);
    EXPECT_FALSE(plan.replaced);
    std::string head;
    encode_head(head, r, plan);
    // The exact match shows a 101 head gets no length and no date; the response's headers go out
    // as given.
    EXPECT_EQ(head, "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n\r\n");
}

TEST(wire_test, status_line_reason_and_date) {
    struct Row {
        std::uint16_t status;
        std::string line;
    };
    // A status with no known reason still gets the space after the code and an empty reason; 999
    // is accepted though 1000 is not.
    for (const Row& row : {Row{200, "HTTP/1.1 200 OK\r\n"}, Row{404, "HTTP/1.1 404 Not Found\r\n"},
                           Row{413, "HTTP/1.1 413 Content Too Large\r\n"},
                           Row{422, "HTTP/1.1 422 Unprocessable Content\r\n"},
                           Row{425, "HTTP/1.1 425 Too Early\r\n"}, Row{499, "HTTP/1.1 499 \r\n"},
                           Row{799, "HTTP/1.1 799 \r\n"}, Row{999, "HTTP/1.1 999 \r\n"}}) {
        Response r = Response::full(row.status, {}, Bytes{});
        const WirePlan plan = plan_response(r, http11);
        std::string head;
        encode_head(head, r, plan);
        EXPECT_TRUE(head.starts_with(row.line)) << head;
        EXPECT_TRUE(head.ends_with("\r\n\r\n"));
        // The generated date has the fixed HTTP form: weekday, two-digit day, month, four-digit
        // year, time and GMT.
        EXPECT_TRUE(std::regex_search(head, std::regex("\r\ndate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                                                       "\\d{2}:\\d{2}:\\d{2} GMT\r\n")))
            << head;
    }
}

TEST(wire_test, application_date_is_not_duplicated) {
    // A Date header in any letter case suppresses the generated one.
    Response r = Response::full(200, {{"Date", "Thu, 01 Jan 1970 00:00:00 GMT"}}, Bytes{});
    const WirePlan plan = plan_response(r, http11);
    std::string head;
    encode_head(head, r, plan);
    // The added length still comes first, before every application header.
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n");
}

TEST(wire_test, duplicate_headers_keep_order) {
    Response r = Response::full(200, {{"set-cookie", "a=1"}, {"x", "y"}, {"set-cookie", "b=2"}, {"date", "d"}},
                                Bytes{});
    const WirePlan plan = plan_response(r, http11);
    std::string head;
    encode_head(head, r, plan);
    // Headers sharing a name keep their places, and a lowercase application date also suppresses
    // the generated one.
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nset-cookie: a=1\r\nx: y\r\nset-cookie: b=2\r\ndate: d\r\n\r\n");
}

}  // namespace
