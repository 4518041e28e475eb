// Route dispatch.
#include "core/service.hpp"

#include <string>
#include <utility>

#include "log/log.hpp"

namespace quelm_core {

namespace {

constexpr std::string_view connection_target = "quelm_core::connection";

// An answer made here, as an awaitable: a small frame, made only for the
// requests the server answers itself.
asio::awaitable<Response> answered(quelm_http::HttpResponse response) {
    co_return box_full_response(std::move(response));
}

}  // namespace

QuelmService::QuelmService(tcp::endpoint peer, std::optional<tcp::endpoint> local, TransportKind transport,
                           std::shared_ptr<const quelm_router::Router> router, std::shared_ptr<const Pipeline> pipeline,
                           ServiceOptions options)
    : peer_(std::move(peer)),
      local_(std::move(local)),
      transport_(transport),
      router_(std::move(router)),
      pipeline_(std::move(pipeline)),
      options_(options) {}

// Not a coroutine: the routing needs no suspension, and the pipeline's
// awaitable is handed back as it is, so that no frame holding the request a
// second time (over a kilobyte, too big for Asio's frame cache) is made
// per request.
asio::awaitable<Response> QuelmService::call(IncomingRequest request) const {
    auto made = RequestRecord::make(std::move(request), peer_, local_, transport_);
    if (!made) {
        // Neither reaches the application: a method it could not be told
        // truthfully, a path it could not be given as text.
        quelm_log::log(quelm_log::Level::trace, connection_target, "Refused natively: {}", to_string(made.error()));
        if (made.error() == RecordError::unknown_method) {
            return answered(quelm_http::HttpResponse::not_implemented());
        }
        return answered(quelm_http::HttpResponse::bad_request());
    }
    // Served from where it was made: the record is large enough for a
    // move to show per request.
    RequestRecord& record = made.value();
    quelm_router::MatchResult match;
    bool own_method = false;
    if (record.standard_method()) {
        match = router_->match_route(record.method(), record.path());
        own_method = match.found;
    }
    if (!match.found && (match.other_method || !record.standard_method())) {
        // A path served under other methods still goes to the application,
        // which knows what to answer (405 with Allow, a CORS preflight,
        // HEAD on a GET route, a method of its own such as PROPFIND).
        match = router_->match_any_method(record.path());
    }
    if (!match.found && !options_.unmatched_to_handler) {
        quelm_log::log(quelm_log::Level::trace, connection_target, "No route match: {} {}", record.method_name(),
                       record.path());
        return answered(record.standard_method() ? quelm_http::HttpResponse::not_found()
                                                 : quelm_http::HttpResponse::not_implemented());
    }
    if (match.found) {
        quelm_log::log(quelm_log::Level::trace, connection_target, "Route matched: {} {} -> handler {} ({} params)",
                       record.method_name(), record.path(), match.handler_id, match.params.size());
    } else {
        quelm_log::log(quelm_log::Level::trace, connection_target, "No route match, to the handler: {} {}",
                       record.method_name(), record.path());
        match = quelm_router::MatchResult{};
    }
    record.set_route(match, own_method);
    return pipeline_->execute(std::move(record));
}

}  // namespace quelm_core
