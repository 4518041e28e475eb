// The HTTP/2 session against a client written frame by frame: requests
// and answers, flow control left to the application, and the limits that
// stop the known floods. Each case names the RFC 9113 section it checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/h2_session.hpp"
#include "h2_frames.hpp"

namespace {

using namespace h2_test;
using quelm_core::H2Body;
using quelm_core::H2Error;
using quelm_core::H2Event;
using quelm_core::H2RequestData;
using quelm_core::H2RequestEnd;
using quelm_core::H2RequestHead;
using quelm_core::H2Session;
using quelm_core::H2StreamReset;

constexpr std::uint16_t settings_initial_window = 0x4;
constexpr std::uint32_t protocol_error = 0x1;
constexpr std::uint32_t flow_control_error = 0x3;
constexpr std::uint32_t refused_stream = 0x7;
constexpr std::uint32_t cancel = 0x8;
constexpr std::uint32_t enhance_your_calm = 0xb;

std::vector<Frame> of_type(const std::vector<Frame>& frames, std::uint8_t type) {
    std::vector<Frame> out;
    std::copy_if(frames.begin(), frames.end(), std::back_inserter(out), [&](const Frame& f) { return f.type == type; });
    return out;
}

template <class T>
std::vector<T> events_of(const std::vector<H2Event>& events) {
    std::vector<T> out;
    for (const auto& e : events) {
        if (const auto* x = std::get_if<T>(&e)) out.push_back(*x);
    }
    return out;
}

std::string body_of(const std::vector<H2Event>& events, std::int32_t stream) {
    std::string out;
    for (const auto& d : events_of<H2RequestData>(events)) {
        if (d.stream == stream) out += d.bytes;
    }
    return out;
}

class h2_session_test : public ::testing::Test {
protected:
    // Feeds bytes that must not end the connection; returns what the
    // server wrote back.
    std::vector<Frame> exchange(std::string_view bytes) {
        const auto fed = server.feed(bytes);
        EXPECT_TRUE(fed.ok()) << (fed.ok() ? "" : quelm_core::to_string(fed.error()));
        return parse_frames(server.take_output());
    }

    // The preface both ways and the client's acknowledgement of the
    // server's SETTINGS, so that the server's limits are in force.
    std::vector<Frame> handshake() {
        auto frames = exchange(client_preface());
        exchange(frame(settings, flag_ack, 0));
        return frames;
    }

    std::vector<Frame> respond(std::int32_t stream, std::string_view body) {
        EXPECT_TRUE(server.submit_response(stream, 200, {}, H2Body::streamed).ok());
        EXPECT_TRUE(server.append_body(stream, std::string(body)).ok());
        EXPECT_TRUE(server.end_body(stream).ok());
        return parse_frames(server.take_output());
    }

    H2Session server;
    Hpack hpack;
};

// RFC 9113 section 3.4 and 6.5: the server's preface is a SETTINGS frame
// announcing its limits.
TEST_F(h2_session_test, announces_its_limits_in_its_first_frame) {
    const auto frames = exchange(client_preface());
    ASSERT_FALSE(frames.empty());
    const Frame& first = frames.front();
    ASSERT_EQ(first.type, settings);
    ASSERT_FALSE(first.has(flag_ack));
    std::map<std::uint16_t, std::uint32_t> values;
    for (std::size_t at = 0; at + 6 <= first.payload.size(); at += 6) {
        const auto id = static_cast<std::uint16_t>(static_cast<unsigned char>(first.payload[at]) << 8 |
                                                   static_cast<unsigned char>(first.payload[at + 1]));
        values[id] = first.u32(at + 2);
    }
    EXPECT_EQ(values[0x3], quelm_core::h2_max_concurrent_streams);
    EXPECT_EQ(values[0x4], static_cast<std::uint32_t>(quelm_core::h2_stream_window));
    EXPECT_EQ(values[0x6], quelm_core::h2_max_header_list);
    // The connection window is opened to its size at once.
    const auto updates = of_type(frames, window_update);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].stream, 0);
    EXPECT_EQ(updates[0].u32(0), static_cast<std::uint32_t>(quelm_core::h2_connection_window - 65535));
}

// RFC 9113 sections 8.3.1 and 8.2: pseudo-header fields apart, regular
// fields in order with repeats; the answer's names lower-cased and its
// connection-specific fields dropped (section 8.2.2).
TEST_F(h2_session_test, serves_a_get_with_its_headers) {
    handshake();
    exchange(hpack.headers(1, request("GET", "/items?page=2", {{"accept", "text/plain"}, {"x-tag", "a"}, {"x-tag", "b"}}),
                           true));
    const auto events = server.take_events();
    ASSERT_EQ(events.size(), 2u);
    const auto& head = std::get<H2RequestHead>(events[0]);
    EXPECT_EQ(head.stream, 1);
    EXPECT_EQ(head.method, "GET");
    EXPECT_EQ(head.scheme, "https");
    EXPECT_EQ(head.authority, "example.test");
    EXPECT_EQ(head.path, "/items?page=2");
    EXPECT_TRUE(head.end_stream);
    EXPECT_EQ(head.headers, (Fields{{"accept", "text/plain"}, {"x-tag", "a"}, {"x-tag", "b"}}));
    EXPECT_EQ(std::get<H2RequestEnd>(events[1]).stream, 1);

    const Fields answer = {{"Content-Type", "text/plain"}, {"Connection", "close"}, {"Transfer-Encoding", "chunked"}};
    ASSERT_TRUE(server.submit_response(1, 200, answer, H2Body::streamed).ok());
    ASSERT_TRUE(server.append_body(1, "hello").ok());
    ASSERT_TRUE(server.end_body(1).ok());
    const auto frames = parse_frames(server.take_output());
    const auto heads = of_type(frames, headers);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(hpack.decode(heads[0].payload), (Fields{{":status", "200"}, {"content-type", "text/plain"}}));
    const auto datas = of_type(frames, data);
    std::string body;
    for (const auto& d : datas) body += d.payload;
    EXPECT_EQ(body, "hello");
    ASSERT_FALSE(datas.empty());
    EXPECT_TRUE(datas.back().has(flag_end_stream));
    EXPECT_TRUE(server.take_events().empty());
}

// RFC 9113 section 8.1: an answer without a body ends the stream in its
// HEADERS frame.
TEST_F(h2_session_test, answer_without_body_ends_in_its_headers) {
    handshake();
    exchange(hpack.headers(1, request("HEAD", "/"), true));
    server.take_events();
    ASSERT_TRUE(server.submit_response(1, 204, {}, H2Body::none).ok());
    const auto frames = parse_frames(server.take_output());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, headers);
    EXPECT_TRUE(frames[0].has(flag_end_stream));
    EXPECT_EQ(server.submit_response(1, 200, {}, H2Body::none).error(), H2Error::no_stream);
}

// RFC 9113 sections 5.2 and 6.9: body bytes hold the window until the
// application has read them; nothing reopens it on arrival alone.
TEST_F(h2_session_test, request_body_window_reopens_only_when_consumed) {
    handshake();
    exchange(hpack.headers(1, request("POST", "/upload"), false));
    std::string sent;
    std::vector<Frame> written;
    const std::size_t window = quelm_core::h2_stream_window;
    for (std::size_t at = 0; at < window; at += default_frame_size) {
        const std::string piece(default_frame_size, static_cast<char>('a' + (at / default_frame_size) % 26));
        sent += piece;
        const auto frames = exchange(data_frame(1, piece, false));
        written.insert(written.end(), frames.begin(), frames.end());
    }
    EXPECT_TRUE(of_type(written, window_update).empty()) << "window reopened before the application read";
    const auto events = server.take_events();
    EXPECT_EQ(body_of(events, 1), sent);
    EXPECT_TRUE(events_of<H2RequestEnd>(events).empty());

    // A byte past the closed window is the client's fault (section 6.9.1).
    const auto overflow = exchange(data_frame(1, "x", false));
    const auto resets = of_type(overflow, rst_stream);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].error_code(), flow_control_error);
}

TEST_F(h2_session_test, consumed_body_bytes_reopen_the_stream_window) {
    handshake();
    exchange(hpack.headers(1, request("POST", "/upload"), false));
    const std::size_t half = quelm_core::h2_stream_window / 2;
    for (std::size_t at = 0; at < half; at += default_frame_size) {
        exchange(data_frame(1, std::string(default_frame_size, 'b'), false));
    }
    // Below half the window nghttp2 waits to batch the update.
    server.consume(1, half - 1);
    EXPECT_TRUE(of_type(parse_frames(server.take_output()), window_update).empty());
    server.consume(1, 1);
    const auto updates = of_type(parse_frames(server.take_output()), window_update);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].stream, 1);
    EXPECT_EQ(updates[0].u32(0), half);
    // Consuming more than arrived credits nothing extra.
    server.consume(1, quelm_core::h2_stream_window);
    EXPECT_TRUE(of_type(parse_frames(server.take_output()), window_update).empty());

    exchange(data_frame(1, "tail", true));
    const auto events = server.take_events();
    EXPECT_EQ(body_of(events, 1), std::string(half, 'b') + "tail");
    ASSERT_EQ(events_of<H2RequestEnd>(events).size(), 1u);
}

// RFC 9113 section 6.9: a stream reset with bytes unread gives them back
// to the connection, or its window would shrink for good.
TEST_F(h2_session_test, unread_bytes_of_reset_streams_return_to_the_connection) {
    handshake();
    const std::size_t per_stream = quelm_core::h2_stream_window;
    // Enough streams that their bytes, once returned, are the half window
    // that makes nghttp2 send its update.
    const std::size_t streams = quelm_core::h2_connection_window / 2 / per_stream;
    for (std::size_t i = 0; i < streams; ++i) {
        const auto id = static_cast<std::int32_t>(2 * i + 1);
        exchange(hpack.headers(id, request("POST", "/"), false));
        for (std::size_t at = 0; at < per_stream; at += default_frame_size) {
            exchange(data_frame(id, std::string(default_frame_size, 'c'), false));
        }
    }
    for (std::size_t i = 0; i + 1 < streams; ++i) {
        EXPECT_TRUE(of_type(exchange(rst_frame(static_cast<std::int32_t>(2 * i + 1), cancel)), window_update).empty());
    }
    const auto updates = of_type(exchange(rst_frame(static_cast<std::int32_t>(2 * streams - 1), cancel)), window_update);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].stream, 0);
    EXPECT_EQ(updates[0].u32(0), streams * per_stream);
    EXPECT_EQ(events_of<H2StreamReset>(server.take_events()).size(), streams);
}

// RFC 9113 sections 6.1 and 6.9: a streamed answer waits for its bytes
// without busy framing, resumes when they come, and holds what the
// client's window does not admit.
TEST_F(h2_session_test, streamed_answer_waits_for_bytes_and_window) {
    exchange(client_preface());
    exchange(settings_frame({{settings_initial_window, 4}}) + frame(settings, flag_ack, 0));
    exchange(hpack.headers(1, request("GET", "/events"), true));
    server.take_events();

    const Fields answer = {{"content-type", "text/event-stream"}};
    ASSERT_TRUE(server.submit_response(1, 200, answer, H2Body::streamed).ok());
    auto frames = parse_frames(server.take_output());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, headers);
    EXPECT_FALSE(frames[0].has(flag_end_stream));
    EXPECT_FALSE(server.wants_write()) << "a stream with nothing queued must wait";

    ASSERT_TRUE(server.append_body(1, "data: 1\n\n").ok());
    EXPECT_TRUE(server.wants_write());
    frames = parse_frames(server.take_output());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, "data");
    EXPECT_EQ(server.queued_body(1), 5u) << "bytes past the client's window stay queued";

    frames = exchange(window_update_frame(1, 100));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, ": 1\n\n");
    EXPECT_EQ(server.queued_body(1), 0u);

    ASSERT_TRUE(server.end_body(1).ok());
    frames = parse_frames(server.take_output());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, data);
    EXPECT_TRUE(frames[0].payload.empty());
    EXPECT_TRUE(frames[0].has(flag_end_stream));
    EXPECT_EQ(server.append_body(1, "late").error(), H2Error::no_stream);
}

// RFC 9113 section 8.1: an answer complete before the request is asks the
// client to stop with RST_STREAM NO_ERROR.
TEST_F(h2_session_test, early_answer_releases_the_stream) {
    handshake();
    exchange(hpack.headers(1, request("POST", "/"), false));
    exchange(data_frame(1, "part", false));
    const auto frames = respond(1, "done");
    const auto resets = of_type(frames, rst_stream);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].error_code(), 0u);
    const auto events = server.take_events();
    EXPECT_TRUE(events_of<H2StreamReset>(events).empty()) << "an answered stream's close is no news";
}

// RFC 9113 section 5.1.2: streams past SETTINGS_MAX_CONCURRENT_STREAMS
// sent before the client could know the limit are refused, and it may
// send them again.
TEST_F(h2_session_test, streams_beyond_the_concurrency_limit_are_refused) {
    exchange(client_preface());
    std::string burst;
    const auto limit = static_cast<std::int32_t>(quelm_core::h2_max_concurrent_streams);
    for (std::int32_t i = 0; i <= limit; ++i) burst += hpack.headers(2 * i + 1, request("GET", "/"), true);
    const auto frames = exchange(burst);
    const auto resets = of_type(frames, rst_stream);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].stream, 2 * limit + 1);
    EXPECT_EQ(resets[0].error_code(), refused_stream);
    EXPECT_EQ(events_of<H2RequestHead>(server.take_events()).size(), static_cast<std::size_t>(limit));

    // Once a stream is answered there is room for one more.
    respond(1, "ok");
    exchange(hpack.headers(2 * limit + 3, request("GET", "/"), true));
    const auto heads = events_of<H2RequestHead>(server.take_events());
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].stream, 2 * limit + 3);
}

// RFC 9113 section 5.1.2: a client that acknowledged the limit and still
// opens a stream past it is cut off (nghttp2 makes the stream error the
// section allows a connection error of the same type).
TEST_F(h2_session_test, streams_beyond_an_acknowledged_limit_end_the_connection) {
    handshake();
    std::string burst;
    const auto limit = static_cast<std::int32_t>(quelm_core::h2_max_concurrent_streams);
    for (std::int32_t i = 0; i <= limit; ++i) burst += hpack.headers(2 * i + 1, request("GET", "/"), true);
    const auto fed = server.feed(burst);
    ASSERT_FALSE(fed.ok());
    EXPECT_EQ(fed.error(), H2Error::protocol);
    const auto goaways = of_type(parse_frames(server.take_output()), goaway);
    ASSERT_EQ(goaways.size(), 1u);
    EXPECT_EQ(goaways[0].error_code(), protocol_error);
    EXPECT_EQ(events_of<H2RequestHead>(server.take_events()).size(), static_cast<std::size_t>(limit));
}

// RFC 9113 section 10.5.1: a header list over the bound is answered 431,
// the block still decoded so the connection goes on.
struct HeaderListCase {
    std::string name;
    std::size_t field_bytes;
    bool end_stream;
    bool refused;
};

void PrintTo(const HeaderListCase& c, std::ostream* os) { *os << c.name; }

class h2_header_list_test : public h2_session_test, public ::testing::WithParamInterface<HeaderListCase> {};

TEST_P(h2_header_list_test, bounds_the_header_list) {
    const auto& c = GetParam();
    handshake();
    Fields extra;
    constexpr std::size_t field_value = 8000;
    for (std::size_t total = 0; total + field_value + 40 <= c.field_bytes; total += field_value + 40) {
        extra.emplace_back("x-f" + std::to_string(extra.size() % 10), std::string(field_value, 'v'));
    }
    auto frames = exchange(hpack.headers(1, request("POST", "/", extra), c.end_stream));
    if (!c.end_stream) {
        const auto more = exchange(data_frame(1, "body", true));
        frames.insert(frames.end(), more.begin(), more.end());
    }
    const auto events = server.take_events();
    if (c.refused) {
        EXPECT_TRUE(events_of<H2RequestHead>(events).empty());
        const auto heads = of_type(frames, headers);
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_EQ(hpack.decode(heads[0].payload), (Fields{{":status", "431"}}));
        EXPECT_TRUE(heads[0].has(flag_end_stream));
    } else {
        ASSERT_EQ(events_of<H2RequestHead>(events).size(), 1u);
        EXPECT_EQ(events_of<H2RequestHead>(events)[0].headers.size(), extra.size());
    }
    // The connection serves the next stream either way.
    exchange(hpack.headers(3, request("GET", "/next"), true));
    const auto next = events_of<H2RequestHead>(server.take_events());
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].path, "/next");
}

INSTANTIATE_TEST_SUITE_P(
    limits, h2_header_list_test,
    ::testing::Values(HeaderListCase{"under_the_bound", quelm_core::h2_max_header_list - 1024, true, false},
                      HeaderListCase{"over_the_bound", quelm_core::h2_max_header_list + 16 * 1024, true, true},
                      HeaderListCase{"over_the_bound_with_a_body", quelm_core::h2_max_header_list + 16 * 1024, false,
                                     true}),
    [](const auto& info) { return info.param.name; });

// RFC 9113 sections 8.2.1, 8.2.2 and 8.3.1: a malformed request is a
// stream error of type PROTOCOL_ERROR; it never reaches the application
// and the connection goes on.
struct MalformedCase {
    std::string name;
    Fields fields;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class h2_malformed_test : public h2_session_test, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(h2_malformed_test, resets_the_stream) {
    handshake();
    const auto frames = exchange(hpack.headers(1, GetParam().fields, true));
    const auto resets = of_type(frames, rst_stream);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].stream, 1);
    EXPECT_EQ(resets[0].error_code(), protocol_error);
    EXPECT_TRUE(events_of<H2RequestHead>(server.take_events()).empty());

    exchange(hpack.headers(3, request("GET", "/ok"), true));
    EXPECT_EQ(events_of<H2RequestHead>(server.take_events()).size(), 1u);
}

const Fields get_fields = request("GET", "/");

Fields without(std::string_view name) {
    Fields out;
    std::copy_if(get_fields.begin(), get_fields.end(), std::back_inserter(out), [&](const auto& f) { return f.first != name; });
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    requests, h2_malformed_test,
    ::testing::Values(MalformedCase{"missing_path", without(":path")},
                      MalformedCase{"missing_method", without(":method")},
                      MalformedCase{"missing_scheme", without(":scheme")},
                      MalformedCase{"empty_path", request("GET", "")},
                      MalformedCase{"duplicate_path", request("GET", "/", {{":path", "/again"}})},
                      MalformedCase{"unknown_pseudo_header", request("GET", "/", {{":colour", "blue"}})},
                      MalformedCase{"response_pseudo_header", request("GET", "/", {{":status", "200"}})},
                      MalformedCase{"pseudo_header_after_regular",
                                    Fields{{":method", "GET"}, {":scheme", "https"}, {"accept", "*/*"}, {":path", "/"}}},
                      MalformedCase{"uppercase_name", request("GET", "/", {{"X-Upper", "1"}})},
                      MalformedCase{"connection_header", request("GET", "/", {{"connection", "keep-alive"}})},
                      MalformedCase{"keep_alive_header", request("GET", "/", {{"keep-alive", "5"}})},
                      MalformedCase{"transfer_encoding_header", request("GET", "/", {{"transfer-encoding", "chunked"}})},
                      MalformedCase{"upgrade_header", request("GET", "/", {{"upgrade", "websocket"}})},
                      MalformedCase{"te_other_than_trailers", request("GET", "/", {{"te", "gzip"}})},
                      MalformedCase{"newline_in_value", request("GET", "/", {{"x-a", "1\r\nx-b: 2"}})}),
    [](const auto& info) { return info.param.name; });

// RFC 9113 section 5.4.1 and CVE-2023-44487 (rapid reset): a client that
// opens and resets streams faster than the bound is sent GOAWAY
// ENHANCE_YOUR_CALM; up to the bound it is served.
TEST_F(h2_session_test, rapid_reset_ends_the_connection) {
    handshake();
    const auto limit = static_cast<std::int32_t>(quelm_core::h2_max_resets_per_window);
    std::string allowed;
    for (std::int32_t i = 0; i < limit; ++i) {
        allowed += hpack.headers(2 * i + 1, request("GET", "/"), false) + rst_frame(2 * i + 1, cancel);
    }
    exchange(allowed);
    EXPECT_TRUE(server.wants_read());
    EXPECT_EQ(events_of<H2StreamReset>(server.take_events()).size(), static_cast<std::size_t>(limit));

    const std::int32_t last = 2 * limit + 1;
    const auto fed = server.feed(hpack.headers(last, request("GET", "/"), false) + rst_frame(last, cancel));
    ASSERT_FALSE(fed.ok());
    EXPECT_EQ(fed.error(), H2Error::rapid_reset);
    const auto goaways = of_type(parse_frames(server.take_output()), goaway);
    ASSERT_EQ(goaways.size(), 1u);
    EXPECT_EQ(goaways[0].error_code(), enhance_your_calm);
    EXPECT_EQ(goaways[0].last_stream(), last);
    EXPECT_FALSE(server.wants_read());
    EXPECT_TRUE(server.finished());
    EXPECT_EQ(server.feed(hpack.headers(last + 2, request("GET", "/"), true)).error(), H2Error::rapid_reset);
}

// Attacks and faults that end the connection: each is sent GOAWAY with
// the code its section names and the session reads no more.
struct ConnectionErrorCase {
    std::string name;
    std::string (*bytes)(Hpack&);
    H2Error error;
    std::uint32_t goaway_code;
};

void PrintTo(const ConnectionErrorCase& c, std::ostream* os) { *os << c.name; }

class h2_connection_error_test : public h2_session_test, public ::testing::WithParamInterface<ConnectionErrorCase> {};

TEST_P(h2_connection_error_test, sends_goaway_and_stops_reading) {
    const auto& c = GetParam();
    const auto fed = server.feed(c.bytes(hpack));
    ASSERT_FALSE(fed.ok());
    EXPECT_EQ(fed.error(), c.error);
    const auto goaways = of_type(parse_frames(server.take_output()), goaway);
    ASSERT_EQ(goaways.size(), 1u);
    EXPECT_EQ(goaways[0].error_code(), c.goaway_code);
    EXPECT_FALSE(server.wants_read());
    EXPECT_FALSE(server.wants_write());
    EXPECT_TRUE(server.take_events().empty() || c.error != H2Error::bad_preface);
}

std::string repeated(std::string one, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += one;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    attacks, h2_connection_error_test,
    ::testing::Values(
        // Section 3.4: anything but the client preface.
        ConnectionErrorCase{"bad_preface", [](Hpack&) { return std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n"); },
                            H2Error::bad_preface, protocol_error},
        // Section 6.5: SETTINGS whose acknowledgements pile up unread.
        ConnectionErrorCase{"settings_flood",
                            [](Hpack&) {
                                return client_preface() +
                                       repeated(settings_frame({{settings_initial_window, 65535}}),
                                                quelm_core::h2_max_outbound_ack + 1);
                            },
                            H2Error::flooded, enhance_your_calm},
        // Section 6.7: PINGs whose acknowledgements pile up unread.
        ConnectionErrorCase{"ping_flood",
                            [](Hpack&) { return client_preface() + repeated(ping_frame(), quelm_core::h2_max_outbound_ack + 1); },
                            H2Error::flooded, enhance_your_calm},
        // Section 6.5: one SETTINGS frame with more entries than allowed.
        ConnectionErrorCase{"settings_with_too_many_entries",
                            [](Hpack&) {
                                std::vector<std::pair<std::uint16_t, std::uint32_t>> entries(
                                    quelm_core::h2_max_settings_entries + 1, {settings_initial_window, 65535});
                                return client_preface() + settings_frame(entries);
                            },
                            H2Error::enhance_your_calm, enhance_your_calm},
        // Section 6.10: a header block split into more CONTINUATION frames
        // than any real request needs.
        ConnectionErrorCase{"continuation_flood",
                            [](Hpack& hpack) {
                                return client_preface() +
                                       hpack.headers(1, request("GET", "/", {{"x-pad", std::string(400, 'p')}}), true, 16);
                            },
                            H2Error::enhance_your_calm, enhance_your_calm},
        // Section 6.9.1: DATA beyond the connection's window.
        ConnectionErrorCase{"connection_window_overrun",
                            [](Hpack& hpack) {
                                // Each stream within its own window (65535 before the
                                // client acknowledges the server's SETTINGS).
                                std::string out = client_preface();
                                const std::size_t limit = quelm_core::h2_connection_window;
                                std::size_t sent = 0;
                                for (std::int32_t id = 1; sent <= limit; id += 2) {
                                    out += hpack.headers(id, request("POST", "/"), false);
                                    for (std::size_t piece : {16384, 16384, 16384, 16383}) {
                                        out += data_frame(id, std::string(piece, 'o'), false);
                                        sent += piece;
                                    }
                                }
                                return out;
                            },
                            H2Error::flow_control, flow_control_error},
        // Section 5.1.1: a client stream id that is even.
        ConnectionErrorCase{"even_stream_id",
                            [](Hpack& hpack) { return client_preface() + hpack.headers(2, request("GET", "/"), true); },
                            H2Error::protocol, protocol_error},
        // Section 4.3: a header block that is not valid HPACK.
        ConnectionErrorCase{"bad_hpack",
                            [](Hpack&) {
                                return client_preface() +
                                       frame(headers, flag_end_headers | flag_end_stream, 1, std::string("\xff\xff\xff\xff", 4));
                            },
                            H2Error::compression, 0x9}),
    [](const auto& info) { return info.param.name; });

// RFC 9113 section 6.8: a graceful GOAWAY names the last stream served;
// streams above it are ignored and open ones finish.
TEST_F(h2_session_test, goaway_drains_open_streams) {
    handshake();
    exchange(hpack.headers(1, request("GET", "/slow"), true));
    server.take_events();
    server.goaway();
    const auto goaways = of_type(parse_frames(server.take_output()), goaway);
    ASSERT_EQ(goaways.size(), 1u);
    EXPECT_EQ(goaways[0].last_stream(), 1);
    EXPECT_EQ(goaways[0].error_code(), 0u);

    exchange(hpack.headers(3, request("GET", "/late"), true));
    EXPECT_TRUE(events_of<H2RequestHead>(server.take_events()).empty());
    EXPECT_TRUE(server.wants_read()) << "stream 1 is still open";
    EXPECT_FALSE(server.finished());

    const auto frames = respond(1, "done");
    EXPECT_FALSE(of_type(frames, data).empty());
    EXPECT_TRUE(server.finished());
}

// RFC 9113 section 8.1: trailers end the request; their fields are not
// part of the head.
TEST_F(h2_session_test, request_trailers_end_the_body) {
    handshake();
    exchange(hpack.headers(1, request("POST", "/", {{"te", "trailers"}}), false));
    exchange(data_frame(1, "abc", false));
    exchange(hpack.headers(1, {{"x-checksum", "123"}}, true));
    const auto events = server.take_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(std::get<H2RequestHead>(events[0]).headers, (Fields{{"te", "trailers"}}));
    EXPECT_EQ(std::get<H2RequestData>(events[1]).bytes, "abc");
    EXPECT_EQ(std::get<H2RequestEnd>(events[2]).stream, 1);
}

// RFC 9113 section 5.4.2: a stream the application gives up on is reset
// with its code, and the application is not told of its own reset.
TEST_F(h2_session_test, application_reset_sends_rst_stream) {
    handshake();
    exchange(hpack.headers(1, request("GET", "/"), true));
    server.take_events();
    ASSERT_TRUE(server.submit_response(1, 200, {}, H2Body::streamed).ok());
    server.reset_stream(1, 0x2);
    const auto resets = of_type(parse_frames(server.take_output()), rst_stream);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].error_code(), 0x2u);
    EXPECT_TRUE(server.take_events().empty());
    EXPECT_EQ(server.append_body(1, "x").error(), H2Error::no_stream);
}

}  // namespace
