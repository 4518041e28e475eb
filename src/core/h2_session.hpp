// The server side of one HTTP/2 connection, without a socket: bytes read
// are fed in, bytes to write are taken out, and what the client asked for
// comes back as events. nghttp2 does the framing, HPACK and stream states;
// this class adds the limits and a flow control that follows the
// application's reading instead of the socket's.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "core/request.hpp"

struct nghttp2_session;

namespace quelm_core {

// Streams a client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
inline constexpr std::uint32_t h2_max_concurrent_streams = 100;
// A request's header list, counted as SETTINGS_MAX_HEADER_LIST_SIZE counts
// it (name + value + 32 per field): the bound of an HTTP/1.1 head.
inline constexpr std::uint32_t h2_max_header_list = max_request_head_size;
// CONTINUATION frames after one HEADERS frame; a 64 KiB list fits in 4 at
// the default frame size, so 8 leaves room and stops the flood.
inline constexpr std::size_t h2_max_continuations = 8;
// Request body bytes the client may send ahead of the application's
// reading, per stream and for the whole connection: what an application
// that does not read can make the server hold.
inline constexpr std::int32_t h2_stream_window = 256 * 1024;
inline constexpr std::int32_t h2_connection_window = 1024 * 1024;
// Streams the client may reset within one window before the connection is
// closed with ENHANCE_YOUR_CALM (the rapid reset attack).
inline constexpr std::uint32_t h2_max_resets_per_window = 200;
inline constexpr std::chrono::milliseconds h2_reset_window{1000};
// Entries one SETTINGS frame may carry, and SETTINGS/PING acknowledgements
// that may wait unsent: a client flooding either while not reading is cut.
inline constexpr std::size_t h2_max_settings_entries = 32;
inline constexpr std::size_t h2_max_outbound_ack = 1000;
// Output framed per take: the rest stays queued in the session.
inline constexpr std::size_t h2_output_batch = 64 * 1024;

// Why the connection ended; the session has a GOAWAY saying so to send.
enum class H2Error : std::uint8_t {
    bad_preface = 1,    // not the HTTP/2 client preface
    protocol,           // PROTOCOL_ERROR, and the codes not listed below
    flow_control,       // FLOW_CONTROL_ERROR
    frame_size,         // FRAME_SIZE_ERROR
    compression,        // COMPRESSION_ERROR (HPACK)
    enhance_your_calm,  // too many SETTINGS entries or CONTINUATION frames
    flooded,            // SETTINGS or PING acknowledgements piling up
    rapid_reset,        // too many streams reset by the client
    internal,           // nghttp2 out of memory or in a broken state
    no_stream,          // (answers only) the stream is not open
};

std::string_view to_string(H2Error e) noexcept;
boost::system::error_code make_error_code(H2Error e) noexcept;

using H2Header = std::pair<std::string, std::string>;

// A request's head, once its whole header block has arrived. Pseudo-header
// fields apart; `headers` holds the regular fields in their order, names in
// lower case (HTTP/2 admits no other). `authority` is what HTTP/1.1 calls
// the Host header.
struct H2RequestHead {
    std::int32_t stream = 0;
    std::string method;
    std::string scheme;
    std::string authority;
    std::string path;
    std::vector<H2Header> headers;
    // The HEADERS frame ended the stream: no body follows.
    bool end_stream = false;
};

// Request body bytes. They hold flow-control credit until consume().
struct H2RequestData {
    std::int32_t stream = 0;
    std::string bytes;
};

// The client's side of the stream ended; it always follows the head.
struct H2RequestEnd {
    std::int32_t stream = 0;
};

// The stream closed before its response was sent in full (reset by the
// client or by the session for a protocol fault): stop answering it.
struct H2StreamReset {
    std::int32_t stream = 0;
    std::uint32_t error_code = 0;
};

using H2Event = std::variant<H2RequestHead, H2RequestData, H2RequestEnd, H2StreamReset>;

enum class H2Body : std::uint8_t {
    none,      // the HEADERS frame ends the stream
    streamed,  // DATA from append_body(), ended by end_body()
};

class H2Session {
public:
    H2Session();
    ~H2Session();
    H2Session(const H2Session&) = delete;
    H2Session& operator=(const H2Session&) = delete;

    // Reads the client's bytes, starting with its preface. On a connection
    // error the error is returned, the GOAWAY waits in the output and the
    // session reads no more.
    quelm_base::Status<H2Error> feed(std::span<const char> bytes);

    // What happened since the last take, in order.
    std::vector<H2Event> take_events() { return std::exchange(events_, {}); }

    // The application read `n` body bytes of `stream`: the client may send
    // that many more. Bytes of a closed stream were given back already.
    void consume(std::int32_t stream, std::size_t n);

    // Names are lower-cased; connection-specific fields, which HTTP/2 does
    // not carry, are dropped.
    quelm_base::Status<H2Error> submit_response(std::int32_t stream, std::uint16_t status,
                                                std::span<const H2Header> headers, H2Body body);
    // A streamed body's next bytes, and its end. A stream waiting for bytes
    // is resumed by either.
    quelm_base::Status<H2Error> append_body(std::int32_t stream, std::string bytes);
    quelm_base::Status<H2Error> end_body(std::int32_t stream);
    // Body bytes appended but not yet framed: the caller's backpressure.
    std::size_t queued_body(std::int32_t stream) const;
    // Abandons a stream (the application failed mid-answer).
    void reset_stream(std::int32_t stream, std::uint32_t error_code);

    // Graceful drain: streams above `last_stream` (by default the last one
    // the client opened) are ignored, open ones finish.
    void goaway(std::optional<std::int32_t> last_stream = std::nullopt);

    // The bytes to write, framed up to h2_output_batch at a time.
    std::string_view pending_output();
    std::string take_output();

    bool wants_read() const;
    bool wants_write() const;
    // Nothing more to read or write: the connection can be closed.
    bool finished() const { return !wants_read() && !wants_write(); }

    // Used by the nghttp2 callbacks (h2_session.cpp).
    struct Stream;
    struct Callbacks;

private:
    void frame_output();
    void fail(H2Error error, std::uint32_t goaway_code);
    void give_back_released();
    // Counts a stream the client reset; false once it reset too many.
    bool count_reset();
    // Sends a deferred answer's body on, once there is more of it or its end.
    void resume_if_deferred(Stream& stream, std::int32_t id);
    Stream* open_stream(std::int32_t id);
    const Stream* open_stream(std::int32_t id) const;

    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
    std::vector<H2Event> events_;
    std::string output_;
    // Connection-window credit of streams closed with bytes unread.
    std::size_t released_ = 0;
    std::optional<H2Error> failure_;
    bool dead_ = false;  // nghttp2 gave up: only output_ is left
    std::uint32_t goaway_code_sent_ = 0;
    bool goaway_framed_ = false;
    std::chrono::steady_clock::time_point reset_window_start_{};
    std::uint32_t resets_in_window_ = 0;
};

}  // namespace quelm_core
