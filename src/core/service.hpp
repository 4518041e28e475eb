// QuelmService: the per-connection request service. It turns the request
// into a RequestRecord, looks the route up in the frozen router and either
// answers itself (400 for a path that does not decode; unless unmatched
// requests go to the handler, 404 for a path no route takes under any
// method and 501 for an extension method on such a path) or runs the
// record through the pipeline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string_view>

#include "core/pipeline.hpp"
#include "core/request.hpp"
#include "core/response.hpp"
#include "core/transport_kind.hpp"
#include "http/method.hpp"
#include "router/router.hpp"

namespace quelm_core {

// How the service treats what no route takes.
struct ServiceOptions {
    // Requests no route takes, and extension methods, go to the handler
    // (without route parameters) instead of the native 404 and 501.
    bool unmatched_to_handler = false;
};

class QuelmService {
public:
    QuelmService(tcp::endpoint peer, std::optional<tcp::endpoint> local, TransportKind transport,
                 std::shared_ptr<const quelm_router::Router> router, std::shared_ptr<const Pipeline> pipeline,
                 ServiceOptions options = {});

    // Always resolves to a response; the service must outlive the task.
    asio::awaitable<Response> call(IncomingRequest request) const;

    const tcp::endpoint& peer() const noexcept { return peer_; }
    const std::optional<tcp::endpoint>& local() const noexcept { return local_; }

private:
    tcp::endpoint peer_;
    std::optional<tcp::endpoint> local_;
    TransportKind transport_;
    std::shared_ptr<const quelm_router::Router> router_;
    std::shared_ptr<const Pipeline> pipeline_;
    ServiceOptions options_;
};

}  // namespace quelm_core
