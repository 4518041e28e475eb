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

// Result of a head feed: the error that stopped it (empty when the parser only wanted more bytes)
// and how many input bytes the parser consumed.
struct Fed {
    error_code ec;
    std::size_t used = 0;
};

// Feeds `bytes` until the head is complete or an error other than need_more.
Fed feed_head(RequestParser& parser, std::string_view bytes) {
    // Offers everything not yet consumed on each call, stopping once the head is complete or the
    // input is used up.
    Fed out;
    while (out.used < bytes.size() && !parser.is_header_done()) {
        error_code ec;
        const std::size_t n =
            parser.put_head(boost::asio::buffer(bytes.data() + out.used, bytes.size() - out.used), ec);
        out.used += n;
        // need_more returns with `out.ec` left empty. The caller then sees no error but a head
        // that is not done, so a refusal case that stalls fails its comparison.
        if (ec == http::error::need_more) return out;
        if (ec) {
            out.ec = ec;
            return out;
        }
        // With no error and no progress, looping again would spin for ever on the same bytes.
        if (n == 0) break;
    }
    return out;
}

// Feeds the body with a sink that takes everything, `step` bytes at a time.
std::string feed_body(RequestParser& parser, std::string_view bytes, std::size_t step, error_code& ec) {
    std::string body;
    // The second field is the sink's room, set to the largest size_t so the sink never limits what
    // one put takes (compare the room-of-4 test below).
    BodySink sink{&body, std::size_t(-1), 0};
    parser.set_sink(&sink);
    std::size_t pos = 0;
    // On need_more the parser has left some offered bytes unconsumed. The next call must offer
    // those again plus `step` more. With step 1 and "5\r\n", "5" gives need_more, then "5\r", then
    // "5\r\n" is taken.
    std::size_t window = step;
    while (!parser.is_done() && pos < bytes.size()) {
        const std::size_t len = std::min(window, bytes.size() - pos);
        const std::size_t n = parser.put_body(boost::asio::buffer(bytes.data() + pos, len), ec);
        pos += n;
        if (ec == http::error::need_more) {
            // `pos + len - n` is the end of the window just offered. If it already reaches the end
            // of the input, the body is truncated and need_more stays in `ec` for the caller to
            // see.
            if (pos + len - n >= bytes.size()) break;  // all of it seen: the body is cut short
            ec = {};
            window += step;  // the parser wants the bytes it saw plus more
            continue;
        }
        if (ec) break;
        // Progress was made, so the next window starts at one step again.
        window = step;
    }
    // The sink is a local of this function, so the parser must stop pointing at it before it goes
    // out of scope.
    parser.set_sink(nullptr);
    return body;
}

// Copies each field as it is iterated, so the result keeps the head's order, duplicates and the
// case of names as sent.
std::vector<std::pair<std::string, std::string>> fields_of(const RequestHead& head) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto h : head) out.emplace_back(std::string(h.name), std::string(h.value));
    return out;
}

// Names keep their case and duplicates stay in place, while values lose surrounding blanks ("
// spaced value  " becomes "spaced value"). `find` ignores case and returns the first duplicate
// ("1", not "3"). With no body framing, the parser is done as soon as the head ends.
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

// Lets gtest print the case name instead of dumping the struct's bytes.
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

// HTTP/1.1 keeps the connection alive unless Connection says close, while HTTP/1.0 needs an
// explicit Keep-Alive. An upgrade counts only on 1.1, so the same Upgrade field on 1.0 sets
// nothing.
INSTANTIATE_TEST_SUITE_P(
    cases, head_flags_test,
    ::testing::Values(
        HeadFlagsCase{"http11_default", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, false, false},
        HeadFlagsCase{"http11_close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, false, false},
        HeadFlagsCase{"http10_default", "GET / HTTP/1.0\r\n\r\n", false, false, false},
        HeadFlagsCase{"http10_keep_alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, false, false},
        HeadFlagsCase{"upgrade", "GET / HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", true, true,
                      false},
        HeadFlagsCase{"upgrade_ignored_on_http10", "GET / HTTP/1.0\r\nUpgrade: websocket\r\n\r\n", false, false,
                      false},
        HeadFlagsCase{"expect_continue", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n",
                      true, false, true}),
    [](const auto& info) { return info.param.name; });

struct RefusalCase {
    std::string name;
    std::string request;
    error_code expected;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class refusal_test : public ::testing::TestWithParam<RefusalCase> {};

// An error from the parser's own category or from Beast must match exactly. Getting the code for
// the right reason is part of the check.
TEST_P(refusal_test, framing_that_allows_smuggling_is_an_error) {
    const RefusalCase& c = GetParam();
    RequestParser parser;
    const Fed fed = feed_head(parser, c.request);
    EXPECT_EQ(fed.ec, c.expected) << fed.ec.message();
}

// Transfer-Encoding must end in chunked, must not appear on HTTP/1.0, and must not be paired with
// Content-Length. Some orders are caught by Beast and others by the parser's own checks, hence the
// mixed expected codes. Raw bytes above ASCII in the path or query are refused.
INSTANTIATE_TEST_SUITE_P(
    cases, refusal_test,
    ::testing::Values(
        RefusalCase{"final_coding_not_chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
                    RequestError::transfer_encoding_not_chunked},
        RefusalCase{"chunked_not_last", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
                    RequestError::transfer_encoding_not_chunked},
        RefusalCase{"later_field_not_chunked",
                    "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
                    // Beast itself refuses a second field after chunked.
                    http::error::bad_transfer_encoding},
        RefusalCase{"empty_transfer_encoding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: \r\n\r\n",
                    RequestError::transfer_encoding_not_chunked},
        RefusalCase{"chunked_on_http10", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                    RequestError::transfer_encoding_on_http10},
        RefusalCase{"transfer_encoding_then_length",
                    "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
                    RequestError::content_length_with_transfer_encoding},
        RefusalCase{"chunked_then_length",
                    "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
                    http::error::bad_content_length},
        RefusalCase{"length_then_transfer_encoding",
                    "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
                    http::error::bad_transfer_encoding},
        RefusalCase{"length_then_other_coding",
                    "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\nabc",
                    http::error::bad_transfer_encoding},
        RefusalCase{"bad_method", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", http::error::bad_method},
        RefusalCase{"http2_version", "GET / HTTP/2.0\r\n\r\n", http::error::bad_version},
        RefusalCase{"raw_utf8_in_path", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: h\r\n\r\n", RequestError::target_not_ascii},
        RefusalCase{"raw_byte_in_query", "GET /?q=\xff HTTP/1.1\r\nHost: h\r\n\r\n", RequestError::target_not_ascii}),
    [](const auto& info) { return info.param.name; });

// A head of exactly `size` bytes (blank line included), in lines of at
// most 400 bytes.
std::string head_of_size(std::size_t size) {
    // Builds a head of exactly `size` bytes. The fixed start is 25 bytes; each filler line is
    // "X-F: " (5), then line-7 'f's, then CRLF (2), so it totals `line` bytes. For 1000: three
    // 200-byte lines reach 625, then one line of the remaining 373 reaches 998, and the closing
    // CRLF makes 1000.
    std::string req = "GET / HTTP/1.1\r\nHost: h\r\n";
    for (;;) {
        // Bytes still to fill before the closing blank line.
        const std::size_t remaining = size - req.size() - 2;
        if (remaining == 0) break;
        // Lines are 200 bytes while more than 400 remain, and the last line takes all that is
        // left. No line exceeds 400 and the total lands exactly on `size`.
        const std::size_t line = remaining > 400 ? 200 : remaining;
        req += "X-F: " + std::string(line - 7, 'f') + "\r\n";
    }
    req += "\r\n";
    return req;
}

// Feeds `req` in windows of `step` bytes, as socket reads would arrive.
error_code feed_head_in_steps(RequestParser& parser, const std::string& req, std::size_t step) {
    // `end` advances by `step` each round while `pos` tracks consumed bytes. Each call offers from
    // `pos` to `end`, so unconsumed bytes are offered again along with the new step.
    std::size_t pos = 0;
    std::size_t end = 0;
    while (!parser.is_header_done()) {
        end = std::min(req.size(), end + step);
        error_code ec;
        pos += parser.put_head(boost::asio::buffer(req.data() + pos, end - pos), ec);
        // need_more is only a wait while input remains. Once `end` reaches the end of the input it
        // is returned as the result.
        if (ec == http::error::need_more && end < req.size()) continue;
        if (ec) return ec;
    }
    return {};
}

// Sizes below, at and just over the limit are each fed in 1000-byte windows, in 16 KiB windows and
// whole. The verdict must not change with the window: exactly `limit` bytes pass and `limit + 1`
// fails with header_limit.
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

// Heads a server in front of this one could frame or route differently:
// each must fail, fed whole and byte by byte alike.
INSTANTIATE_TEST_SUITE_P(
    framing, refusal_test,
    ::testing::Values(
        RefusalCase{"chunked_twice", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
                    RequestError::chunked_repeated},
        RefusalCase{"chunked_identity_chunked",
                    "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity, chunked\r\n\r\n",
                    RequestError::chunked_repeated},
        RefusalCase{"chunked_in_earlier_field_then_again",
                    "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
                    RequestError::chunked_repeated},
        RefusalCase{"chunked_with_parameter", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked;x=1\r\n\r\n",
                    RequestError::transfer_encoding_not_chunked},
        RefusalCase{"length_list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 5\r\n\r\nhello",
                    RequestError::content_length_invalid},
        RefusalCase{"length_twice", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
                    RequestError::content_length_repeated},
        RefusalCase{"length_signed", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\nhello",
                    http::error::bad_content_length},
        RefusalCase{"folded_value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: one\r\n two\r\n\r\n",
                    RequestError::obsolete_line_folding},
        RefusalCase{"folded_after_empty_line", "GET / HTTP/1.1\r\nHost: h\r\nX-A:\r\n\ttwo\r\n\r\n",
                    RequestError::obsolete_line_folding},
        RefusalCase{"folded_host", "GET / HTTP/1.1\r\nHost:\r\n h\r\n\r\n", RequestError::obsolete_line_folding},
        RefusalCase{"no_host", "GET / HTTP/1.1\r\n\r\n", RequestError::host_missing},
        RefusalCase{"two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", RequestError::host_repeated},
        RefusalCase{"host_with_space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", RequestError::host_invalid},
        RefusalCase{"host_with_user", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", RequestError::host_invalid},
        RefusalCase{"host_with_path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", RequestError::host_invalid},
        RefusalCase{"host_not_ascii", "GET / HTTP/1.1\r\nHost: \xff" "a\r\n\r\n", RequestError::host_invalid},
        RefusalCase{"host_port_not_digits", "GET / HTTP/1.1\r\nHost: a:8x\r\n\r\n", RequestError::host_invalid},
        RefusalCase{"two_hosts_http10", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", RequestError::host_repeated},
        RefusalCase{"target_bang", "GET ! HTTP/1.1\r\nHost: h\r\n\r\n", RequestError::target_form_not_allowed},
        RefusalCase{"target_query_only", "GET ?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", RequestError::target_form_not_allowed},
        RefusalCase{"asterisk_on_get", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", RequestError::target_form_not_allowed},
        RefusalCase{"authority_form", "CONNECT h:443 HTTP/1.1\r\nHost: h\r\n\r\n",
                    RequestError::target_form_not_allowed},
        // Whole, Beast parses the request line at once and stops at its end.
        RefusalCase{"bare_lf_everywhere", "GET / HTTP/1.1\nHost: h\n\n", RequestError::malformed_version},
        RefusalCase{"bare_lf_after_request_line", "GET / HTTP/1.1\nHost: h\r\n\r\n", RequestError::malformed_version},
        RefusalCase{"bare_lf_after_field", "GET / HTTP/1.1\r\nHost: h\nX: y\r\n\r\n", http::error::bad_value},
        RefusalCase{"bare_lf_ends_head", "GET / HTTP/1.1\r\nHost: h\r\n\n", RequestError::bare_line_feed},
        RefusalCase{"version_with_suffix", "GET / HTTP/1.1x\r\nHost: h\r\n\r\n", RequestError::malformed_version},
        RefusalCase{"version_with_space", "GET / HTTP/ 1.1\r\nHost: h\r\n\r\n", RequestError::malformed_version},
        RefusalCase{"version_misspelt", "GET / HTTX/1.1\r\nHost: h\r\n\r\n", RequestError::malformed_version},
        RefusalCase{"version_two_digits", "GET / HTTP/10.1\r\nHost: h\r\n\r\n", RequestError::malformed_version},
        RefusalCase{"version_lower_case", "GET / http/1.1\r\nHost: h\r\n\r\n", RequestError::malformed_version},
        RefusalCase{"two_versions", "GET / HTTP/1.1 HTTP/1.1\r\nHost: h\r\n\r\n", RequestError::malformed_version},
        RefusalCase{"http3_version", "GET / HTTP/3.0\r\nHost: h\r\n\r\n", http::error::bad_version},
        RefusalCase{"http12_version", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", RequestError::malformed_version},
        RefusalCase{"http09_version", "GET / HTTP/0.9\r\nHost: h\r\n\r\n", http::error::bad_version}),
    [](const auto& info) { return info.param.name; });

// Stepping 1 or 7 bytes at a time must give the same refusal. Whole, the all-bare-LF head above
// gives malformed_version, but fed byte by byte it must give bare_line_feed, because otherwise
// Beast would wait for a CRLF CRLF that never arrives.
TEST(request_parser_test, framing_refusals_do_not_depend_on_how_the_head_arrives) {
    struct Row {
        std::string request;
        error_code expected;
    };
    for (const Row& row : {Row{"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
                               RequestError::chunked_repeated},
                           Row{"GET / HTTP/1.1\r\nHost: h\r\nX-A: one\r\n two\r\n\r\n", RequestError::obsolete_line_folding},
                           // Byte by byte, Beast waits for CRLF CRLF, which never comes.
                           Row{"GET / HTTP/1.1\nHost: h\n\n", RequestError::bare_line_feed},
                           Row{"GET / HTTP/1.1\r\nHost: h\r\n\n", RequestError::bare_line_feed},
                           Row{"GET / HTTP/1.1x\r\nHost: h\r\n\r\n", RequestError::malformed_version},
                           Row{"GET / HTTP/2.0\r\nHost: h\r\n\r\n", http::error::bad_version}}) {
        for (std::size_t step : {std::size_t(1), std::size_t(7)}) {
            RequestParser parser;
            EXPECT_EQ(feed_head_in_steps(parser, row.request, step), row.expected) << row.request << " step " << step;
        }
    }
}

struct AcceptedCase {
    std::string name;
    std::string request;
    std::string target;
    bool chunked;
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class accepted_test : public ::testing::TestWithParam<AcceptedCase> {};

// The target is kept verbatim, and `chunked()` reports whether the final coding is chunked.
TEST_P(accepted_test, sound_heads_still_parse) {
    const AcceptedCase& c = GetParam();
    RequestParser parser;
    const Fed fed = feed_head(parser, c.request);
    ASSERT_FALSE(fed.ec) << fed.ec.message();
    ASSERT_TRUE(parser.is_header_done());
    const RequestHead head = parser.take_head();
    EXPECT_EQ(head.target(), c.target);
    EXPECT_EQ(head.chunked(), c.chunked);
}

// Absolute-form and OPTIONS * targets, HTTP/1.0 without Host, an empty Host, and a Host with a
// port or an IPv6 literal all pass. A coding list that ends in "Chunked" (any case), or is split
// over two fields, counts as chunked. Content-Length may be padded with blanks.
INSTANTIATE_TEST_SUITE_P(
    cases, accepted_test,
    ::testing::Values(
        AcceptedCase{"absolute_form", "GET http://h/p?q=1 HTTP/1.1\r\nHost: h\r\n\r\n", "http://h/p?q=1", false},
        AcceptedCase{"options_asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "*", false},
        AcceptedCase{"http10_without_host", "GET / HTTP/1.0\r\n\r\n", "/", false},
        AcceptedCase{"empty_host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "/", false},
        AcceptedCase{"host_lower_case", "GET / HTTP/1.1\r\nhost: h\r\n\r\n", "/", false},
        AcceptedCase{"host_with_port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n", "/", false},
        AcceptedCase{"host_ip_literal", "GET / HTTP/1.1\r\nHost: [::1]:8000\r\n\r\n", "/", false},
        AcceptedCase{"codings_then_chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n",
                     "/", true},
        AcceptedCase{"codings_over_two_fields",
                     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", "/",
                     true},
        AcceptedCase{"length_with_blanks", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length:  3 \r\n\r\n", "/", false},
        AcceptedCase{"value_with_inner_blanks", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a  b\tc\r\n\r\n", "/", false}),
    [](const auto& info) { return info.param.name; });

struct MalformedBodyCase {
    std::string name;
    std::string body_bytes;
};

void PrintTo(const MalformedBodyCase& c, std::ostream* os) { *os << c.name; }

class malformed_chunks_test : public ::testing::TestWithParam<MalformedBodyCase> {};

// Each malformed body is fed a byte at a time and in one 4096-byte window. Both must end in a real
// error rather than need_more, which would mean the parser was still waiting. Neither may leave
// the parser done.
TEST_P(malformed_chunks_test, fail_as_an_error_whatever_the_feed_size) {
    const MalformedBodyCase& c = GetParam();
    for (std::size_t step : {std::size_t(1), std::size_t(4096)}) {
        RequestParser parser;
        ASSERT_FALSE(feed_head(parser, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n").ec);
        error_code ec;
        feed_body(parser, c.body_bytes, step, ec);
        // need_more is excluded because `feed_body` leaves it set when the input ran out while the
        // parser still waited for more.
        EXPECT_TRUE(ec && ec != http::error::need_more) << ec.message() << " step " << step;
        EXPECT_FALSE(parser.is_done()) << "step " << step;
    }
}

// Chunk sizes must be bare hex with no sign or 0x prefix. "10000000000000000" is 17 hex digits,
// 16^16 = 2^64, one past the largest 64-bit value. Every line must end in CRLF. A bare LF, CR or
// NUL inside a quoted extension is refused, and the 70000-byte cases must fail instead of being
// buffered while the parser waits.
INSTANTIATE_TEST_SUITE_P(cases, malformed_chunks_test,
                         ::testing::Values(MalformedBodyCase{"size_not_hex", "zz\r\nhello\r\n0\r\n\r\n"},
                                           MalformedBodyCase{"size_negative", "-1\r\nhello\r\n0\r\n\r\n"},
                                           MalformedBodyCase{"size_with_prefix", "0x5\r\nhello\r\n0\r\n\r\n"},
                                           MalformedBodyCase{"size_overflows", "10000000000000000\r\nx\r\n0\r\n\r\n"},
                                           MalformedBodyCase{"data_without_crlf", "5\r\nhelloXX0\r\n\r\n"},
                                           MalformedBodyCase{"bare_lf_in_extension", "5;a\nb\r\nhello\r\n0\r\n\r\n"},
                                           MalformedBodyCase{"size_line_bare_lf", "5\nhello\r\n0\r\n\r\n"},
                                           // Ended by bare LFs, these would wait for a CRLF that never comes.
                                           MalformedBodyCase{"last_chunk_bare_lfs", "5\r\nhello\r\n0\n\n"},
                                           MalformedBodyCase{"only_last_chunk_bare_lfs", "0\n\n"},
                                           MalformedBodyCase{"bare_lf_after_last_chunk", "5\r\nhello\r\n0\r\n\n"},
                                           MalformedBodyCase{"trailer_bare_lf", "0\r\nX-T: y\n\r\n"},
                                           MalformedBodyCase{"bare_lf_in_quoted_extension",
                                                             "5;a=\"x\ny\"\r\nhello\r\n0\r\n\r\n"},
                                           MalformedBodyCase{"cr_in_quoted_extension",
                                                             "5;a=\"x\ry\"\r\nhello\r\n0\r\n\r\n"},
                                           MalformedBodyCase{"escaped_lf_in_quoted_extension",
                                                             "5;a=\"x\\\ny\"\r\nhello\r\n0\r\n\r\n"},
                                           MalformedBodyCase{"nul_in_quoted_extension",
                                                             std::string("5;a=\"x\0y\"\r\nhello\r\n0\r\n\r\n", 23)},
                                           MalformedBodyCase{"bare_lf_in_quoted_last_chunk_extension",
                                                             "5\r\nhello\r\n0;a=\"\n\"\r\n\r\n"},
                                           // Lines Beast would wait on for ever, buffering all of it.
                                           MalformedBodyCase{"endless_size_line", std::string(70000, '1')},
                                           MalformedBodyCase{"endless_extension", "1;" + std::string(70000, 'a')},
                                           MalformedBodyCase{"open_quote_in_extension",
                                                             "1;a=\"" + std::string(70000, 'x') + "\r\nx\r\n"},
                                           MalformedBodyCase{"endless_trailers", "0\r\n" + [] {
                                                                 // Repeats a complete trailer line until past 70000
                                                                 // bytes, with no closing blank line, so only a cap
                                                                 // on trailer size can end the feed.
                                                                 std::string t;
                                                                 while (t.size() < 70000) t += "X-T: y\r\n";
                                                                 return t;
                                                             }()}),
                         [](const auto& info) { return info.param.name; });

// The constructor argument is the body limit. A declared length of 11 against a limit of 10 is
// refused while the head is read, whereas exactly 10 passes, so the limit is inclusive.
TEST(request_parser_test, declared_length_over_body_limit_fails_at_the_head) {
    RequestParser parser(10);
    EXPECT_EQ(feed_head(parser, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n").ec, http::error::body_limit);
    RequestParser at_limit(10);
    EXPECT_FALSE(feed_head(at_limit, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n").ec);
}

struct BodyCase {
    std::string name;
    std::string head;
    std::string body_bytes;
    std::string expected;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class body_delivery_test : public ::testing::TestWithParam<BodyCase> {};

// Steps of 1, 3 and 4096 must all yield the same bytes and a finished parser. Chunk framing,
// extensions and trailers never reach the body.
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

// The chunked case decodes 5 + 6 bytes into "hello world" and ignores ";ext=1". The quoted case
// carries an escaped quote and a tab inside the quotes.
INSTANTIATE_TEST_SUITE_P(
    cases, body_delivery_test,
    ::testing::Values(BodyCase{"content_length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n", "hello world",
                               "hello world"},
                      BodyCase{"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
                               "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", "hello world"},
                      BodyCase{"quoted_extensions", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
                               "5;a=\"x\\\"\ty\";b=c\r\nhello\r\n0;d=\"e f\"\r\n\r\n", "hello"},
                      BodyCase{"chunked_with_trailer", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                               "3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n", "abc"}),
    [](const auto& info) { return info.param.name; });

// The trailer field B arrives after the head and must not be appended to it. The head taken once
// the body ends keeps only Host, Transfer-Encoding and A.
TEST(request_parser_test, trailers_do_not_join_the_head) {
    RequestParser parser;
    ASSERT_FALSE(feed_head(parser, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nA: 1\r\n\r\n").ec);
    error_code ec;
    feed_body(parser, "1\r\nx\r\n0\r\nB: 2\r\n\r\n", 64, ec);
    ASSERT_FALSE(ec) << ec.message();
    const RequestHead head = parser.take_head();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "h"}, {"Transfer-Encoding", "chunked"}, {"A", "1"}};
    EXPECT_EQ(fields_of(head), expected);
    EXPECT_TRUE(head.chunked());
}

// A sink with room for 4 bytes limits one put to 4 of the 10 offered. The call returns 4 and is
// not an error, and the 6 bytes still owed keep the parser from being done.
TEST(request_parser_test, sink_room_limits_what_one_put_takes) {
    RequestParser parser;
    ASSERT_FALSE(feed_head(parser, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n").ec);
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

// A chunked body declares no length in the head, so the limit of 8 can only trip while reading.
// Here it trips at the second chunk, when 5 + 5 = 10 bytes exceed the limit.
TEST(request_parser_test, chunked_body_over_limit_fails_while_reading) {
    RequestParser parser(8);
    ASSERT_FALSE(feed_head(parser, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n").ec);
    error_code ec;
    feed_body(parser, "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", 4096, ec);
    EXPECT_EQ(ec, http::error::body_limit);
}

// The parser's own errors carry readable messages and share the "quelm.request" category, which
// keeps them apart from Beast's HTTP errors.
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
