// Response: what a handler answers with. The body is either one complete
// buffer or a source that yields chunks as they become available; the
// connection adds the framing itself. A response may also carry the
// callback that takes over the connection after a 101.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/bytes.hpp"
#include "http/fields.hpp"
#include "core/transport.hpp"
#include "http/response.hpp"

namespace quelm_core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One piece of a streamed body, or the news that the body broke off: the
// connection is then closed without finishing the response.
struct BodyChunk {
    quelm_base::Bytes bytes;
    std::string failure;

    static BodyChunk data(quelm_base::Bytes b) { return BodyChunk{std::move(b), {}}; }
    static BodyChunk error(std::string reason) { return BodyChunk{{}, std::move(reason)}; }
    bool failed() const noexcept { return !failure.empty(); }
};

class BodySource {
public:
    virtual ~BodySource() = default;
    // The next chunk; nullopt once the body has ended. Empty chunks are
    // skipped by the writer.
    virtual asio::awaitable<std::optional<BodyChunk>> next() = 0;
    // Without waiting: true and `out` set (a chunk, or nullopt for the end)
    // if the next result is already known. The writer uses it to put the
    // head and the first chunk (or the last chunk and the terminator) into
    // one write; when it reports nothing ready, the head goes out alone so
    // that a slow stream does not hold it back.
    virtual bool try_next(std::optional<BodyChunk>& out) {
        (void)out;
        return false;
    }
};

// The connection's stream and the bytes already read past the request head.
struct UpgradedConnection {
    Transport transport;
    std::string leftover;
};

enum class UpgradeError : std::uint8_t {
    not_requested,  // 101 answered to a request that did not ask to upgrade
    not_switched,   // the response actually sent was not 101
    write_failed,   // the connection failed while sending the 101 head, or
                    // the client was gone before it could be sent
};

std::string_view to_string(UpgradeError error) noexcept;

// Called exactly once when the connection writes the response that carries
// it, on the connection's thread: with the connection after a 101, with the
// reason otherwise. It must not block; it should start its own task.
using UpgradeHandler = std::function<void(quelm_base::Result<UpgradedConnection, UpgradeError>)>;

struct Response {
    using Body = std::variant<quelm_base::Bytes, std::unique_ptr<BodySource>>;

    std::uint16_t status = 200;
    // Sent in this order; equal names are all sent.
    std::vector<quelm_http::Header> headers;
    Body body;
    UpgradeHandler on_upgrade;
    // A 101 whose head the upgrade handler writes itself (a protocol layer
    // that answers the handshake from the request): the connection hands
    // the socket over without writing anything.
    bool upgrade_writes_head = false;
    // The status and header fields were already checked with
    // quelm_http::check_head; the writer does not check them again.
    bool head_checked = false;

    static Response full(std::uint16_t status, std::vector<quelm_http::Header> headers, quelm_base::Bytes body) {
        Response r;
        r.status = status;
        r.headers = std::move(headers);
        r.body = std::move(body);
        return r;
    }
    static Response streaming(std::uint16_t status, std::vector<quelm_http::Header> headers,
                              std::unique_ptr<BodySource> source) {
        Response r;
        r.status = status;
        r.headers = std::move(headers);
        r.body = std::move(source);
        return r;
    }

    bool is_streaming() const noexcept { return body.index() == 1; }
};

// A complete response in the server's response type. Nothing is validated
// here (the connection does that when it writes) and nothing is copied:
// static bodies stay static.
Response box_full_response(quelm_http::HttpResponse response);

// The 413 answer for a body over the server's cap.
Response payload_too_large_response();
// 503 "Service Unavailable" in plain text, closing the connection: the
// answer to a request above the concurrency limit.
Response service_unavailable_response();

}  // namespace quelm_core
