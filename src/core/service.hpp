// QuelmService: the per-connection request service. It maps the method,
// takes the raw path, looks the route up in the frozen router and either
// answers 404 itself or runs the request through the pipeline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string_view>

#include "core/pipeline.hpp"
#include "core/request.hpp"
#include "core/response.hpp"
#include "http/method.hpp"
#include "router/router.hpp"

namespace quelm_core {

// The nine known methods by exact name; any other method is served as GET.
quelm_http::Method map_method(std::string_view method_text) noexcept;

// The path of a request target, not decoded and without the query: the part
// before "?" of an origin-form target, the path of an absolute-form target,
// "*" for the asterisk form; "/" when that is empty (authority form too).
std::string_view request_path(std::string_view target) noexcept;

class QuelmService {
public:
    QuelmService(tcp::endpoint peer, std::optional<tcp::endpoint> local,
                 std::shared_ptr<const quelm_router::Router> router, std::shared_ptr<const Pipeline> pipeline);

    // Always resolves to a response; the service must outlive the task.
    asio::awaitable<Response> call(IncomingRequest request) const;

    const tcp::endpoint& peer() const noexcept { return peer_; }
    const std::optional<tcp::endpoint>& local() const noexcept { return local_; }

private:
    tcp::endpoint peer_;
    std::optional<tcp::endpoint> local_;
    std::shared_ptr<const quelm_router::Router> router_;
    std::shared_ptr<const Pipeline> pipeline_;
};

}  // namespace quelm_core
