// RequestRecord: one routed request as a handler receives it, whatever the
// transport on top (a plain HTTP exchange or a WebSocket handshake). The
// target is split once, the method looked up once (a valid method outside
// the nine standard ones is kept by its text), the path decoded once,
// the route's parameters named; nothing here refers back to the router's
// offsets or needs the connection except the body reader.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/request.hpp"
#include "core/transport_kind.hpp"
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
    std::string_view value;  // a slice of the decoded path
};

// Why a request cannot become a record.
enum class RecordError : std::uint8_t {
    // A method text that is not an RFC 9110 token.
    unknown_method,
    // A bad percent-escape in the path, or bytes that are not UTF-8 once
    // decoded.
    undecodable_path,
};

std::string_view to_string(RecordError error) noexcept;

class RequestRecord {
public:
    RequestRecord() = default;

    // Looks the method up and decodes the path: a request that fails either
    // never becomes a record. A path without escapes is not copied.
    // `peer` and `local` are meaningless over a Unix socket (see transport()).
    static quelm_base::Result<RequestRecord, RecordError> make(IncomingRequest request, tcp::endpoint peer,
                                                               std::optional<tcp::endpoint> local,
                                                               TransportKind transport = TransportKind::tcp);

    // Meaningful only when standard_method(); an extension method reads
    // as GET here and is known by method_name().
    quelm_http::Method method() const noexcept { return method_; }
    // One of the nine standard methods, spelt exactly.
    bool standard_method() const noexcept { return standard_method_; }
    // The method exactly as received, standard or not.
    std::string_view method_name() const noexcept { return head_.method(); }
    RequestKind kind() const noexcept { return kind_; }
    // Percent-decoded UTF-8 text, without query or fragment; "/" when empty.
    std::string_view path() const noexcept;
    // The path's bytes as sent, not decoded.
    std::string_view raw_path() const noexcept;
    // After the first "?", without a fragment.
    std::string_view query() const noexcept { return head_.target().substr(query_.pos, query_.len); }
    // 10 for HTTP/1.0, 11 for HTTP/1.1.
    unsigned version() const noexcept { return head_.version(); }
    // The method text, target and header fields exactly as received.
    const RequestHead& head() const noexcept { return head_; }
    BodyReader& body() noexcept { return body_; }
    const tcp::endpoint& peer() const noexcept { return peer_; }
    const std::optional<tcp::endpoint>& local() const noexcept { return local_; }
    TransportKind transport() const noexcept { return transport_; }

    // Takes the parameters of the route that matched path(). Their names
    // view the router's frozen tree, which outlives every request it routed.
    // `own_method` says whether the route was found under this request's
    // method, not only under another one.
    void set_route(const quelm_router::MatchResult& match, bool own_method = true) noexcept;
    // False when only routes of other methods take the path: the
    // application answers it (405, a CORS preflight, HEAD on GET).
    bool routed_by_own_method() const noexcept { return routed_by_own_method_; }
    std::size_t param_count() const noexcept { return params_.size(); }
    PathParam param(std::size_t i) const noexcept;

private:
    RequestRecord(IncomingRequest request, std::optional<quelm_http::Method> method, tcp::endpoint peer,
                  std::optional<tcp::endpoint> local, TransportKind transport);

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
    bool routed_by_own_method_ = true;
    bool standard_method_ = true;
    // The decoded path when the raw one holds escapes; empty otherwise, and
    // path() is then raw_path() itself, with nothing copied.
    std::string decoded_path_;
    // Offsets into path().
    quelm_router::Params params_;
    quelm_http::Method method_ = quelm_http::Method::GET;
    RequestKind kind_ = RequestKind::http;
    TransportKind transport_ = TransportKind::tcp;
};

}  // namespace quelm_core
