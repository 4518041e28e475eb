// RequestRecord: one routed request as a handler receives it, whatever the
// transport on top (a plain HTTP exchange or a WebSocket handshake). The
// target is split once, the method mapped once, the route's parameters
// named; nothing here refers back to the router's offsets or needs the
// connection except the body reader.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/request.hpp"
#include "http/method.hpp"
#include "router/params.hpp"
#include "router/router.hpp"

namespace quelm_core {

using tcp = boost::asio::ip::tcp;

enum class RequestKind : std::uint8_t {
    http,
    // Asks to upgrade to WebSocket (its first Upgrade field says so).
    websocket,
};

struct PathParam {
    std::string_view name;
    std::string_view value;  // raw, as it stands in the path
};

// The nine known methods by exact name; any other method is served as GET.
quelm_http::Method map_method(std::string_view method_text) noexcept;

class RequestRecord {
public:
    RequestRecord() = default;
    RequestRecord(IncomingRequest request, tcp::endpoint peer, std::optional<tcp::endpoint> local);

    // After mapping: an extension method arrives as GET.
    quelm_http::Method method() const noexcept { return method_; }
    RequestKind kind() const noexcept { return kind_; }
    // Not decoded, without query or fragment; "/" when empty.
    std::string_view path() const noexcept;
    // After the first "?", without a fragment.
    std::string_view query() const noexcept { return head_.target().substr(query_.pos, query_.len); }
    // 10 for HTTP/1.0, 11 for HTTP/1.1.
    unsigned version() const noexcept { return head_.version(); }
    // The method text, target and header fields exactly as received.
    const RequestHead& head() const noexcept { return head_; }
    BodyReader& body() noexcept { return body_; }
    const tcp::endpoint& peer() const noexcept { return peer_; }
    const std::optional<tcp::endpoint>& local() const noexcept { return local_; }

    // Takes the parameters of the route that matched path(). Their names
    // view the router's frozen tree, which outlives every request it routed.
    void set_route(const quelm_router::MatchResult& match) noexcept;
    std::size_t param_count() const noexcept { return params_.size(); }
    PathParam param(std::size_t i) const noexcept;

private:
    struct Slice {
        std::uint32_t pos = 0;
        std::uint32_t len = 0;
    };

    RequestHead head_;
    BodyReader body_;
    tcp::endpoint peer_;
    std::optional<tcp::endpoint> local_;
    // Offsets into the target, so that the record can move freely.
    Slice path_;
    Slice query_;
    // The target has no path of its own: path() is "/".
    bool default_path_ = true;
    // Offsets into path().
    quelm_router::Params params_;
    quelm_http::Method method_ = quelm_http::Method::GET;
    RequestKind kind_ = RequestKind::http;
};

}  // namespace quelm_core
