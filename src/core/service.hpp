// QuelmService: the per-connection request service. It turns the request
// into a RequestRecord, looks the route up in the frozen router and either
// answers itself (501 for an unknown method, 400 for a path that does not
// decode, 404 for a path no route takes under any method) or runs the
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

class QuelmService {
public:
    QuelmService(tcp::endpoint peer, std::optional<tcp::endpoint> local, TransportKind transport,
                 std::shared_ptr<const quelm_router::Router> router, std::shared_ptr<const Pipeline> pipeline);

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
};

}  // namespace quelm_core
