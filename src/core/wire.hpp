// Response framing on the wire: validation of what the handler returned,
// the choice of body framing and the encoding of the response head. Kept
// free of sockets so the rules can be checked on their own.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/response.hpp"

namespace quelm_core {

// What the writer knows about the request being answered.
struct WireContext {
    unsigned version = 11;
    bool head_request = false;
    // The request allows keeping the connection, and the server agrees.
    bool keep_alive = true;
    bool upgrade_requested = false;
};

enum class BodyFraming : std::uint8_t {
    none,             // no body bytes at all (HEAD, 1xx, 204, 304)
    content_length,   // exactly `length` bytes
    chunked,          // chunked transfer coding
    close_delimited,  // raw bytes until the connection closes
};

struct WirePlan {
    BodyFraming framing = BodyFraming::none;
    std::uint64_t length = 0;
    bool close_after = false;
    // A 101 that hands the connection over once the head is written.
    bool switching = false;
    // The response was invalid and has been replaced by the 500 fallback.
    bool replaced = false;
    // Framing headers added by the writer and headers of the response that
    // the writer leaves out.
    bool add_content_length = false;
    bool add_chunked = false;
    bool add_connection_close = false;
    bool add_connection_keep_alive = false;
    bool add_date = false;
    bool drop_transfer_encoding = false;
};

// Validates `response` (status 100..999, a 1xx only as a 101 to an upgrade
// request, header names and values, a readable content-length) and replaces
// it in place by the plain-text 500 fallback when it fails; then decides the
// framing. An application's content-length is kept as sent; a
// transfer-encoding it set is dropped, the writer choosing the coding.
WirePlan plan_response(Response& response, const WireContext& context);

// Appends the status line, the response's headers in order and the headers
// the plan adds, then the blank line.
void encode_head(std::string& out, const Response& response, const WirePlan& plan);

// "HTTP-date" of RFC 9110 for the current second, cached per thread.
std::string_view http_date_now();

// The interim answer to a client that asked to be told before it sends
// its body.
inline constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

// The answer to a request whose head could not be read (a parse error of
// the request parser): 413, 431, 505 or 400.
Response answer_to_unreadable_head(const boost::system::error_code& parse_error);

// A complete body presented as a source that always knows its next result,
// so that the writer sends it with the head in one write. The bytes are
// lent, not copied: the response outlives its own write.
class CompleteBody final : public BodySource {
public:
    explicit CompleteBody(const quelm_base::Bytes& bytes) : bytes_(bytes) {}
    boost::asio::awaitable<std::optional<BodyChunk>> next() override;
    bool try_next(std::optional<BodyChunk>& out) override;

private:
    const quelm_base::Bytes& bytes_;
    bool given_ = false;
};

// What one write of a response body sends, framed: the head while it is
// still owed, a chunk's size line, the bytes, the chunk's end (with the
// last chunk when nothing follows). Its pieces view `size_line` and the
// strings given, so it stays where it was framed until written.
class BodyWrite {
public:
    // `head` is empty once the head went out.
    void frame_data(std::string_view head, std::string_view data, bool chunked, bool last) noexcept;
    // The end of the body: whatever is still owed (may be nothing).
    void frame_end(std::string_view head, bool chunked) noexcept;

    bool empty() const noexcept { return count_ == 0; }
    std::span<const boost::asio::const_buffer> buffers() const noexcept { return {pieces_.data(), count_}; }

private:
    struct SizeLine {
        char text[20];
        std::size_t size = 0;
    };
    void add(std::string_view piece) noexcept { pieces_[count_++] = boost::asio::buffer(piece.data(), piece.size()); }

    std::array<boost::asio::const_buffer, 4> pieces_;
    std::size_t count_ = 0;
    SizeLine size_line_;
};

}  // namespace quelm_core
