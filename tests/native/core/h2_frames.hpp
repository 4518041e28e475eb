// An HTTP/2 client written out frame by frame, and a reader for what the
// server sends back: the session tests can then send what a well-behaved
// client library never would (floods, malformed blocks, resets).
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/h2_session.hpp"

namespace h2_test {

using quelm_core::H2Header;
using Fields = std::vector<H2Header>;

enum FrameType : std::uint8_t {
    data = 0x0,
    headers = 0x1,
    rst_stream = 0x3,
    settings = 0x4,
    ping = 0x6,
    goaway = 0x7,
    window_update = 0x8,
    continuation = 0x9,
};

// flag_end_stream and flag_ack share the value 1. Which one it means depends on the frame type:
// END_STREAM on DATA and HEADERS, ACK on SETTINGS and PING.
inline constexpr std::uint8_t flag_end_stream = 0x1;
inline constexpr std::uint8_t flag_ack = 0x1;
inline constexpr std::uint8_t flag_end_headers = 0x4;
// HTTP/2's initial maximum frame size; headers() splits header blocks at this size unless given a
// smaller piece.
inline constexpr std::size_t default_frame_size = 16384;

// One frame as read back from the server; parse_frames has already cleared the reserved high bit
// of stream.
struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::int32_t stream = 0;
    std::string payload;

    bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
    // Reads a big-endian word at byte offset at; payload.at throws std::out_of_range when fewer
    // than four bytes remain there, so a short frame fails the test instead of reading past the
    // payload.
    std::uint32_t u32(std::size_t at) const {
        const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(payload.at(i))); };
        return b(at) << 24 | b(at + 1) << 16 | b(at + 2) << 8 | b(at + 3);
    }
    // RST_STREAM's code, GOAWAY's code, WINDOW_UPDATE's increment.
    std::uint32_t error_code() const { return type == goaway ? u32(4) : u32(0); }
    // GOAWAY's first word with its reserved high bit cleared, so 0x80000005 reads as 5.
    std::int32_t last_stream() const { return static_cast<std::int32_t>(u32(0) & 0x7fffffffu); }
};

// Appends the most significant byte first: 0x01020304 becomes the bytes 01 02 03 04.
inline void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Builds the 9-byte frame header (24-bit payload length, type, flags, 32-bit stream id) and
// appends the payload.
inline std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload = {}) {
    std::string out;
    const auto n = static_cast<std::uint32_t>(payload.size());
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    put_u32(out, static_cast<std::uint32_t>(stream));
    out.append(payload);
    return out;
}

// Each entry takes 6 bytes, a 16-bit id and then a 32-bit value. The frame always goes on stream 0
// with no flags, so it is never an acknowledgement; an empty list gives the empty SETTINGS of
// client_preface.
inline std::string settings_frame(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries) {
    std::string payload;
    for (auto [id, value] : entries) {
        payload.push_back(static_cast<char>(id >> 8));
        payload.push_back(static_cast<char>(id & 0xff));
        put_u32(payload, value);
    }
    return frame(settings, 0, 0, payload);
}

// A single four-byte value with no flags, the shape shared by RST_STREAM and WINDOW_UPDATE.
inline std::string u32_frame(std::uint8_t type, std::int32_t stream, std::uint32_t value) {
    std::string payload;
    put_u32(payload, value);
    return frame(type, 0, stream, payload);
}

inline std::string rst_frame(std::int32_t stream, std::uint32_t code) { return u32_frame(rst_stream, stream, code); }
inline std::string window_update_frame(std::int32_t stream, std::uint32_t n) { return u32_frame(window_update, stream, n); }
// PING carries exactly 8 opaque bytes; every ping built here is identical.
inline std::string ping_frame() { return frame(ping, 0, 0, std::string(8, 'p')); }

inline std::string data_frame(std::int32_t stream, std::string_view bytes, bool end_stream) {
    return frame(data, end_stream ? flag_end_stream : 0, stream, bytes);
}

// Expects whole frames only. Fewer than 9 bytes left over throws "trailing bytes", and a length
// running past the end throws "truncated frame"; empty input gives no frames.
inline std::vector<Frame> parse_frames(std::string_view bytes) {
    std::vector<Frame> frames;
    while (bytes.size() >= 9) {
        const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
        const std::size_t n = b(0) << 16 | b(1) << 8 | b(2);
        if (bytes.size() < 9 + n) throw std::runtime_error("truncated frame");
        Frame f;
        f.type = static_cast<std::uint8_t>(b(3));
        f.flags = static_cast<std::uint8_t>(b(4));
        f.stream = static_cast<std::int32_t>((b(5) << 24 | b(6) << 16 | b(7) << 8 | b(8)) & 0x7fffffffu);
        f.payload = std::string(bytes.substr(9, n));
        frames.push_back(std::move(f));
        bytes.remove_prefix(9 + n);
    }
    if (!bytes.empty()) throw std::runtime_error("trailing bytes");
    return frames;
}

// HPACK both ways, each with its own table as a client's would be.
class Hpack {
public:
    Hpack() {
        nghttp2_hd_deflate_new(&deflater_, 4096);
        nghttp2_hd_inflate_new(&inflater_);
    }
    ~Hpack() {
        nghttp2_hd_deflate_del(deflater_);
        nghttp2_hd_inflate_del(inflater_);
    }
    // The class owns both nghttp2 handles, and a copy would delete them twice.
    Hpack(const Hpack&) = delete;
    Hpack& operator=(const Hpack&) = delete;

    // Names go out as written, upper case included.
    std::string encode(const Fields& fields) {
        // Each nghttp2_nv points into the strings of fields without copying, so fields must
        // outlive the deflate call; the const_cast only satisfies the non-const pointer members.
        std::vector<nghttp2_nv> nva;
        for (const auto& [name, value] : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                           NGHTTP2_NV_FLAG_NONE});
        }
        // Sized to deflate_bound's worst case, then shrunk to the count of bytes actually written.
        std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
        const auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(out.data()), out.size(),
                                             nva.data(), nva.size());
        if (n < 0) throw std::runtime_error("deflate failed");
        out.resize(static_cast<std::size_t>(n));
        return out;
    }

    Fields decode(std::string_view block) {
        Fields fields;
        auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
        std::size_t left = block.size();
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            // Decodes at most one field per call; the final argument 1 marks the input as the
            // whole block.
            const auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
            if (n < 0) throw std::runtime_error("inflate failed");
            in += n;
            left -= static_cast<std::size_t>(n);
            if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
                fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                                    std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
            }
            if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) break;
            // Stops once input is used up and nothing more came out, so a block lacking the FINAL
            // flag cannot loop forever.
            if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
        }
        // Clears per-block state while keeping the dynamic table, so blocks must be decoded in the
        // order the server sent them.
        nghttp2_hd_inflate_end_headers(inflater_);
        return fields;
    }

    // A header block as HEADERS and, past `piece` bytes, CONTINUATION frames.
    std::string headers(std::int32_t stream, const Fields& fields, bool end_stream,
                        std::size_t piece = default_frame_size) {
        // Encoding adds to the deflater's dynamic table, so a result that is never sent leaves the
        // server's decoder out of step with later blocks.
        const std::string block = encode(fields);
        std::string out;
        std::size_t at = 0;
        // The do-while gives even an empty block one HEADERS frame. A 40-byte block with piece 16
        // becomes HEADERS(16), CONTINUATION(16), then CONTINUATION(8) with END_HEADERS; END_STREAM
        // goes only on the HEADERS frame.
        do {
            const std::string_view chunk = std::string_view(block).substr(at, piece);
            at += chunk.size();
            const bool first = out.empty();
            std::uint8_t flags = at >= block.size() ? flag_end_headers : 0;
            if (first && end_stream) flags |= flag_end_stream;
            out += frame(first ? FrameType::headers : continuation, flags, stream, chunk);
        } while (at < block.size());
        return out;
    }

private:
    nghttp2_hd_deflater* deflater_ = nullptr;
    nghttp2_hd_inflater* inflater_ = nullptr;
};

// The fixed client magic followed by an empty SETTINGS frame.
inline std::string client_preface() { return std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) + settings_frame({}); }

// The four pseudo-headers come first and extra is appended after them, so an extra pseudo-header
// such as a second :path lands after the rest.
inline Fields request(std::string_view method, std::string_view path, Fields extra = {}) {
    Fields fields = {{":method", std::string(method)},
                     {":scheme", "https"},
                     {":authority", "example.test"},
                     {":path", std::string(path)}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return fields;
}

}  // namespace h2_test
