// H2Session: nghttp2's server session, its callbacks turned into events,
// the request body's flow control handed to the application, and the
// limits nghttp2 does not keep by itself (the header list, rapid reset).
#include "core/h2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <sys/types.h>

#include "base/ascii.hpp"
#include "base/error_category.hpp"

namespace quelm_core {

namespace {

// Category name given to make_enum_error_code for every H2Error code.
constexpr char h2_category_name[] = "quelm.h2";

// Fields that name a connection, not a message: HTTP/2 forbids them
// (RFC 9113 section 8.2.2), so an answer written for HTTP/1.1 loses them.
constexpr std::array<std::string_view, 5> connection_specific = {
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade",
};

// Compared without regard to case, since an answer written for HTTP/1.1 may spell these names in
// any case; submit_response drops every match.
bool is_connection_specific(std::string_view name) noexcept {
    return std::any_of(connection_specific.begin(), connection_specific.end(),
                       [name](std::string_view c) { return quelm_base::iequals(name, c); });
}

// Per RFC 9113 section 6.5.2: a field costs its octets plus 32.
constexpr std::uint32_t field_overhead = 32;

// The casts only satisfy nghttp2_nv's non-const pointers; the views must stay valid until the
// submit call that takes the array returns.
nghttp2_nv make_nv(std::string_view name, std::string_view value) noexcept {
    // nghttp2 copies both and lower-cases the name.
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

// Maps the error code of a GOAWAY that nghttp2 sent by itself; any code not listed, PROTOCOL_ERROR
// included, becomes H2Error::protocol.
H2Error error_of_goaway(std::uint32_t code) noexcept {
    switch (code) {
        case NGHTTP2_FLOW_CONTROL_ERROR: return H2Error::flow_control;
        case NGHTTP2_FRAME_SIZE_ERROR: return H2Error::frame_size;
        case NGHTTP2_COMPRESSION_ERROR: return H2Error::compression;
        case NGHTTP2_ENHANCE_YOUR_CALM: return H2Error::enhance_your_calm;
        case NGHTTP2_INTERNAL_ERROR: return H2Error::internal;
        default: return H2Error::protocol;
    }
}

// Writes the value big-endian, the byte order of every HTTP/2 frame field.
void put_u32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>((v >> 24) & 0xff));
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
}

// A GOAWAY framed by hand, for when nghttp2 has stopped and cannot frame
// one itself.
void append_goaway(std::string& out, std::int32_t last_stream, std::uint32_t code) {
    // Frame header: 24-bit payload length 8 (last stream id and error code, no debug data), type,
    // flags and stream 0, making 17 bytes in all.
    constexpr std::uint32_t payload = 8;
    out.push_back(static_cast<char>(payload >> 16));
    out.push_back(static_cast<char>((payload >> 8) & 0xff));
    out.push_back(static_cast<char>(payload & 0xff));
    out.push_back(static_cast<char>(NGHTTP2_GOAWAY));
    out.push_back(0);  // flags
    put_u32(out, 0);   // stream 0
    // The top bit of the stream id is reserved in HTTP/2, so it is masked off.
    put_u32(out, static_cast<std::uint32_t>(last_stream) & 0x7fffffffu);
    put_u32(out, code);
}

}  // namespace

std::string_view to_string(H2Error e) noexcept {
    switch (e) {
        case H2Error::bad_preface: return "the client preface is not HTTP/2";
        case H2Error::protocol: return "HTTP/2 protocol error";
        case H2Error::flow_control: return "HTTP/2 flow-control error";
        case H2Error::frame_size: return "HTTP/2 frame size error";
        case H2Error::compression: return "HPACK compression error";
        case H2Error::enhance_your_calm: return "the client exceeded an HTTP/2 limit";
        case H2Error::flooded: return "the client flooded SETTINGS or PING frames";
        case H2Error::rapid_reset: return "the client reset too many streams";
        case H2Error::internal: return "HTTP/2 session failure";
        case H2Error::no_stream: return "the stream is not open";
    }
    return "unknown HTTP/2 error";
}

// Builds the code in the category named above, so H2Error values compare and print through
// boost::system.
boost::system::error_code make_error_code(H2Error e) noexcept {
    return quelm_base::make_enum_error_code<H2Error, h2_category_name>(e);
}

// Per-stream state, kept from the first request HEADERS until nghttp2 reports the stream closed.
struct H2Session::Stream {
    // Built while the header block arrives, moved out when it is complete.
    H2RequestHead head;
    // Running header-list cost of the current block, by the RFC 9113 rule above; restarted at zero
    // for trailers.
    std::uint32_t header_list = 0;
    // Set once the cost passes h2_max_header_list; the stream is then answered 431 and never
    // delivered.
    bool too_large = false;
    bool in_trailers = false;
    bool delivered = false;  // the head went to the caller
    bool request_ended = false;
    // Body bytes the caller holds that the client has not been credited.
    std::size_t unconsumed = 0;

    bool responded = false;
    // The response has a body fed through read_body rather than ending with its headers.
    bool streamed = false;
    // The answer is out in full, or the caller gave up on it: its close
    // is no news.
    bool answer_settled = false;
    bool body_ended = false;
    // read_body returned NGHTTP2_ERR_DEFERRED, so nghttp2 waits for nghttp2_session_resume_data
    // before asking again.
    bool deferred = false;
    std::deque<std::string> body;
    std::size_t body_offset = 0;  // into body.front()
    // Body bytes appended but not yet copied into DATA frames; queued_body() reports it.
    std::size_t queued = 0;
};

// nghttp2 calls these with the session as user data. Each returns 0, or
// a fatal nghttp2 code that ends mem_recv.
struct H2Session::Callbacks {
    static H2Session& self(void* user) { return *static_cast<H2Session*>(user); }

    // Request HEADERS create the stream, replacing any entry with the same id; a later HEADERS on
    // an open stream is taken as trailers; other frame types are ignored.
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto& s = self(user);
        const std::int32_t id = frame->hd.stream_id;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            auto stream = std::make_unique<Stream>();
            stream->head.stream = id;
            s.streams_[id] = std::move(stream);
        } else if (Stream* stream = s.open_stream(id)) {
            // Trailers: bounded like the head, then dropped (ASGI has no
            // request trailers).
            stream->in_trailers = true;
            stream->header_list = 0;
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        // Fields for a stream that is not open, such as one already closed, are skipped without
        // failing the session.
        Stream* stream = self(user).open_stream(frame->hd.stream_id);
        if (stream == nullptr) return 0;
        // The block is decoded to its end whatever happens, or the HPACK
        // table would go out of step with the client's.
        stream->header_list += static_cast<std::uint32_t>(namelen + valuelen) + field_overhead;
        // Example: a 4-byte name with a 10-byte value adds 46 to the running cost.
        if (stream->header_list > h2_max_header_list) stream->too_large = true;
        // Once too large, or inside trailers, fields are still counted but no longer stored.
        if (stream->too_large || stream->in_trailers) return 0;
        const std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        H2RequestHead& head = stream->head;
        // Pseudo-headers fill the named fields of the head; any other pseudo-header is dropped
        // here.
        if (!n.empty() && n.front() == ':') {
            // nghttp2 has checked the set: each once, before the regular
            // fields, none unknown.
            if (n == ":method") head.method = std::move(v);
            else if (n == ":scheme") head.scheme = std::move(v);
            else if (n == ":authority") head.authority = std::move(v);
            else if (n == ":path") head.path = std::move(v);
            return 0;
        }
        // Regular fields keep their arrival order, duplicates included.
        head.headers.emplace_back(std::string(n), std::move(v));
        return 0;
    }

    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto& s = self(user);
        const std::int32_t id = frame->hd.stream_id;
        const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        switch (frame->hd.type) {
            case NGHTTP2_HEADERS: {
                Stream* stream = s.open_stream(id);
                if (stream == nullptr) return 0;
                if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                    // An oversized head is answered here and never delivered, so its DATA is
                    // credited at once and its close raises no reset event.
                    if (stream->too_large) {
                        // RFC 9113 section 10.5.1 suggests 431, and clients
                        // show it as HTTP/1.1 clients do; a RST_STREAM would
                        // read as a failure to retry.
                        const auto status = make_nv(":status", "431");
                        stream->responded = true;
                        // request_ended decides whether on_frame_send follows the 431 with a
                        // RST_STREAM: it does when the client has more to send.
                        stream->request_ended = end_stream;
                        // No data provider, so the 431 goes out as HEADERS with END_STREAM.
                        if (nghttp2_submit_response(session, id, &status, 1, nullptr) != 0) {
                            // A failed submit aborts mem_recv; feed() then reports an internal
                            // error and ends the session.
                            return NGHTTP2_ERR_CALLBACK_FAILURE;
                        }
                        return 0;
                    }
                    stream->delivered = true;
                    stream->head.end_stream = end_stream;
                    // The head is moved into the event; afterwards the stream keeps only its
                    // state.
                    s.events_.emplace_back(std::move(stream->head));
                }
                // Clears the trailer flag once any HEADERS block, trailers included, has been
                // fully received.
                stream->in_trailers = false;
                break;
            }
            case NGHTTP2_DATA: break;
            // Every RST_STREAM received counts; once over the limit, failure_ is rapid_reset and
            // feed() answers ENHANCE_YOUR_CALM.
            case NGHTTP2_RST_STREAM: return s.count_reset() ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
            default: return 0;
        }
        // END_STREAM may arrive on HEADERS or DATA; the end event is raised once, and only for a
        // stream whose head the caller got.
        if (end_stream) {
            Stream* stream = s.open_stream(id);
            if (stream != nullptr && !stream->request_ended) {
                stream->request_ended = true;
                if (stream->delivered) s.events_.emplace_back(H2RequestEnd{id});
            }
        }
        return 0;
    }

    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                  std::size_t len, void* user) {
        auto& s = self(user);
        Stream* stream = s.open_stream(id);
        // Bytes of an undelivered or settled stream never reach the caller, so consume() would
        // never be called for them.
        if (stream == nullptr || !stream->delivered || stream->answer_settled) {
            // Nobody reads these bytes: credit the connection at once.
            s.released_ += len;
            return 0;
        }
        // These bytes hold both windows closed until consume() credits them, since automatic
        // window updates are off.
        stream->unconsumed += len;
        const std::string_view bytes(reinterpret_cast<const char*>(data), len);
        // Chunks of one stream arriving together become one event.
        if (!s.events_.empty()) {
            if (auto* last = std::get_if<H2RequestData>(&s.events_.back()); last != nullptr && last->stream == id) {
                last->bytes.append(bytes);
                return 0;
            }
        }
        s.events_.emplace_back(H2RequestData{id, std::string(bytes)});
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
        auto& s = self(user);
        auto it = s.streams_.find(id);
        if (it == s.streams_.end()) return 0;
        Stream& stream = *it->second;
        // A close before the answer settled tells the caller its work is cancelled; after that it
        // is no news.
        if (stream.delivered && !stream.answer_settled) s.events_.emplace_back(H2StreamReset{id, error_code});
        // Unread bytes go back to the connection's window, given back
        // outside the callback.
        s.released_ += stream.unconsumed;
        s.streams_.erase(it);
        return 0;
    }

    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto& s = self(user);
        // Recorded so frame_output() can turn a GOAWAY with an error code into failure_.
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            s.goaway_framed_ = true;
            s.goaway_code_sent_ = frame->goaway.error_code;
            return 0;
        }
        const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        // Only the frame that ends the answer matters here: HEADERS or DATA carrying END_STREAM.
        if (!end_stream || (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)) return 0;
        Stream* stream = s.open_stream(frame->hd.stream_id);
        if (stream == nullptr) return 0;
        stream->answer_settled = true;
        // Answered before the request ended: the client may stop sending
        // (RFC 9113 section 8.1), and the stream frees its place.
        if (!stream->request_ended) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
        }
        return 0;
    }

    // Copies queued body pieces into nghttp2's buffer, up to length bytes, crossing deque entries
    // as needed.
    static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                          std::uint32_t* data_flags, nghttp2_data_source*, void* user) {
        Stream* stream = self(user).open_stream(id);
        if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        std::size_t copied = 0;
        // Example: body "abc","defg" with length 5 copies "abc", pops it, then "de", leaving
        // body_offset 2 and copied 5.
        while (copied < length && !stream->body.empty()) {
            const std::string& front = stream->body.front();
            const std::size_t n = std::min(length - copied, front.size() - stream->body_offset);
            std::memcpy(buf + copied, front.data() + stream->body_offset, n);
            copied += n;
            stream->body_offset += n;
            if (stream->body_offset == front.size()) {
                stream->body.pop_front();
                stream->body_offset = 0;
            }
        }
        // Every byte copied leaves the queue, so queued always equals the unsent bytes in body.
        stream->queued -= copied;
        // EOF is signalled only once all queued bytes are out and end_body() was called; an empty
        // final call sends an empty DATA with END_STREAM.
        if (stream->body.empty() && stream->body_ended) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        } else if (copied == 0) {
            // Resumed by append_body() or end_body().
            stream->deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        return static_cast<ssize_t>(copied);
    }
};

// Any failure here leaves the session dead with a hand-framed GOAWAY in output_ rather than
// throwing.
H2Session::H2Session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_option* option = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        fail(H2Error::internal, NGHTTP2_INTERNAL_ERROR);
        return;
    }
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::on_frame_send);

    // The window reopens when the application has read, not when the
    // bytes arrived: no read-ahead past what it takes.
    nghttp2_option_set_no_auto_window_update(option, 1);
    // Closed streams are kept only for RFC 7540 priorities, which the
    // server does not act on: dropped, they cost no memory.
    nghttp2_option_set_no_closed_streams(option, 1);
    nghttp2_option_set_max_settings(option, h2_max_settings_entries);
    nghttp2_option_set_max_outbound_ack(option, h2_max_outbound_ack);
    nghttp2_option_set_max_continuations(option, h2_max_continuations);
    // nghttp2's own reset limiter answers INTERNAL_ERROR; ours is stricter
    // at every time scale and answers ENHANCE_YOUR_CALM, so nghttp2's stays
    // as a backstop only.
    constexpr auto resets_per_second =
        std::uint64_t{h2_max_resets_per_window} * 1000 / static_cast<std::uint64_t>(h2_reset_window.count());
    nghttp2_option_set_stream_reset_rate_limit(option, 2 * std::uint64_t{h2_max_resets_per_window},
                                               2 * resets_per_second);

    // The session gets this object as user data, which is how Callbacks::self() reaches it.
    const int made = nghttp2_session_server_new2(&session_, callbacks, this, option);
    // The callbacks and options are needed only to create the session, so they are freed right
    // away whatever the outcome.
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_option_del(option);
    if (made != 0) {
        session_ = nullptr;
        fail(H2Error::internal, NGHTTP2_INTERNAL_ERROR);
        return;
    }

    // Advertised to the client in the first SETTINGS frame the server sends.
    const std::array<nghttp2_settings_entry, 3> settings = {{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, h2_max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(h2_stream_window)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, h2_max_header_list},
    }};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0 ||
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, h2_connection_window) != 0) {
        fail(H2Error::internal, NGHTTP2_INTERNAL_ERROR);
    }
}

H2Session::~H2Session() { nghttp2_session_del(session_); }

// Null once nghttp2 has closed the stream and on_stream_close erased it.
H2Session::Stream* H2Session::open_stream(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

const H2Session::Stream* H2Session::open_stream(std::int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

// A fixed window: the count restarts when a reset arrives at least h2_reset_window after the
// window began, and the window then starts at that reset.
bool H2Session::count_reset() {
    const auto now = std::chrono::steady_clock::now();
    if (now - reset_window_start_ >= h2_reset_window) {
        reset_window_start_ = now;
        resets_in_window_ = 0;
    }
    if (++resets_in_window_ <= h2_max_resets_per_window) return true;
    // The callback returns failure next, and feed() reads this reason to choose ENHANCE_YOUR_CALM.
    failure_ = H2Error::rapid_reset;
    return false;
}

// The first error is kept; the GOAWAY is appended once, and dead_ keeps every later call away from
// nghttp2.
void H2Session::fail(H2Error error, std::uint32_t goaway_code) {
    if (!failure_) failure_ = error;
    if (dead_) return;
    dead_ = true;
    // The last stream nghttp2 processed tells the client which streams it may retry; with no
    // session, 0.
    const std::int32_t last = session_ != nullptr ? nghttp2_session_get_last_proc_stream_id(session_) : 0;
    append_goaway(output_, last, goaway_code);
}

quelm_base::Status<H2Error> H2Session::feed(std::span<const char> bytes) {
    // Once failed, every later call refuses its bytes with the same error.
    if (failure_) return quelm_base::Err{*failure_};
    const auto read = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               bytes.size());
    if (read < 0) {
        switch (read) {
            case NGHTTP2_ERR_BAD_CLIENT_MAGIC: fail(H2Error::bad_preface, NGHTTP2_PROTOCOL_ERROR); break;
            case NGHTTP2_ERR_FLOODED: fail(H2Error::flooded, NGHTTP2_ENHANCE_YOUR_CALM); break;
            case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS: fail(H2Error::enhance_your_calm, NGHTTP2_ENHANCE_YOUR_CALM); break;
            // nghttp2 gives the same code for any callback refusal, so failure_ tells rapid reset
            // apart from a failed submit.
            case NGHTTP2_ERR_CALLBACK_FAILURE:
                // A callback refused to go on: the reason is in failure_.
                if (failure_ == H2Error::rapid_reset) fail(H2Error::rapid_reset, NGHTTP2_ENHANCE_YOUR_CALM);
                else fail(H2Error::internal, NGHTTP2_INTERNAL_ERROR);
                break;
            default: fail(H2Error::internal, NGHTTP2_INTERNAL_ERROR); break;
        }
        return quelm_base::Err{*failure_};
    }
    // Framing now tells whether nghttp2 decided to end the connection: its
    // GOAWAY goes out before any DATA.
    frame_output();
    if (failure_) return quelm_base::Err{*failure_};
    return quelm_base::Ok{};
}

// Credits the connection window for bytes no one reads; skipped once dead, when nghttp2 is no
// longer called.
void H2Session::give_back_released() {
    if (released_ == 0 || dead_) return;
    nghttp2_session_consume_connection(session_, released_);
    released_ = 0;
}

// Pulls frames from nghttp2 until h2_output_batch is reached; the last chunk may carry output_
// past that size.
void H2Session::frame_output() {
    if (dead_) return;
    give_back_released();
    while (output_.size() < h2_output_batch) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
            fail(H2Error::internal, NGHTTP2_INTERNAL_ERROR);
            return;
        }
        if (n == 0) {
            // Streams closed while framing may have credit to give back.
            if (released_ == 0) break;
            give_back_released();
            continue;
        }
        output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    // A GOAWAY that nghttp2 itself sent with an error code becomes failure_, so feed() reports it.
    if (goaway_framed_ && goaway_code_sent_ != NGHTTP2_NO_ERROR && !failure_) {
        failure_ = error_of_goaway(goaway_code_sent_);
    }
}

std::string_view H2Session::pending_output() {
    frame_output();
    return output_;
}

// Returns everything framed so far and leaves the buffer empty.
std::string H2Session::take_output() {
    frame_output();
    return std::exchange(output_, {});
}

// False once failed, so the caller stops reading the socket.
bool H2Session::wants_read() const { return !dead_ && !failure_ && nghttp2_session_want_read(session_) != 0; }

// Buffered output still counts after death, so a hand-framed GOAWAY is written before the
// connection closes.
bool H2Session::wants_write() const {
    return !output_.empty() || (!dead_ && (released_ > 0 || nghttp2_session_want_write(session_) != 0));
}

// The credit is clamped to what the stream holds. Example: 100 unconsumed and n 150 credit 100.
void H2Session::consume(std::int32_t id, std::size_t n) {
    Stream* stream = open_stream(id);
    if (stream == nullptr || dead_) return;
    n = std::min(n, stream->unconsumed);
    stream->unconsumed -= n;
    nghttp2_session_consume(session_, id, n);
}

quelm_base::Status<H2Error> H2Session::submit_response(std::int32_t id, std::uint16_t status,
                                                       std::span<const H2Header> headers, H2Body body) {
    Stream* stream = open_stream(id);
    // A response is accepted once per delivered stream; a 431 stream counts as already answered.
    if (dead_ || stream == nullptr || !stream->delivered || stream->responded) return quelm_base::Err{H2Error::no_stream};
    const std::string status_text = std::to_string(status);
    std::vector<nghttp2_nv> fields;
    fields.reserve(headers.size() + 1);
    fields.push_back(make_nv(":status", status_text));
    for (const auto& [name, value] : headers) {
        if (!is_connection_specific(name)) fields.push_back(make_nv(name, value));
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &Callbacks::read_body;
    const bool streamed = body == H2Body::streamed;
    // Without a data provider nghttp2 ends the stream with the headers.
    if (nghttp2_submit_response(session_, id, fields.data(), fields.size(), streamed ? &provider : nullptr) != 0) {
        return quelm_base::Err{H2Error::no_stream};
    }
    stream->responded = true;
    stream->streamed = streamed;
    return quelm_base::Ok{};
}

quelm_base::Status<H2Error> H2Session::append_body(std::int32_t id, std::string bytes) {
    Stream* stream = open_stream(id);
    if (dead_ || stream == nullptr || !stream->streamed || stream->body_ended) return quelm_base::Err{H2Error::no_stream};
    // An empty piece succeeds without queuing anything or resuming the stream.
    if (bytes.empty()) return quelm_base::Ok{};
    stream->queued += bytes.size();
    stream->body.push_back(std::move(bytes));
    resume_if_deferred(*stream, id);
    return quelm_base::Ok{};
}

quelm_base::Status<H2Error> H2Session::end_body(std::int32_t id) {
    Stream* stream = open_stream(id);
    if (dead_ || stream == nullptr || !stream->streamed || stream->body_ended) return quelm_base::Err{H2Error::no_stream};
    // Resuming lets a deferred read_body send the final EOF.
    stream->body_ended = true;
    resume_if_deferred(*stream, id);
    return quelm_base::Ok{};
}

void H2Session::resume_if_deferred(Stream& stream, std::int32_t id) {
    if (!stream.deferred) return;
    stream.deferred = false;
    nghttp2_session_resume_data(session_, id);
}

std::size_t H2Session::queued_body(std::int32_t id) const {
    const Stream* stream = open_stream(id);
    // 0 for a stream that is not open.
    return stream == nullptr ? 0 : stream->queued;
}

void H2Session::reset_stream(std::int32_t id, std::uint32_t error_code) {
    Stream* stream = open_stream(id);
    if (dead_ || stream == nullptr) return;
    // Marked settled first so that the resulting close raises no H2StreamReset for the caller.
    stream->answer_settled = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, error_code);
}

void H2Session::goaway(std::optional<std::int32_t> last_stream) {
    if (dead_) return;
    // A graceful GOAWAY with NO_ERROR; without an argument it names the last stream nghttp2
    // processed.
    const std::int32_t last = last_stream.value_or(nghttp2_session_get_last_proc_stream_id(session_));
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last, NGHTTP2_NO_ERROR, nullptr, 0);
}

}  // namespace quelm_core
