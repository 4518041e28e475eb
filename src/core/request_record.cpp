/*
 * Turns an incoming request into a RequestRecord. make() checks the method text and the path, then
 * the private constructor moves the head and body in, stores the path and query as offsets into
 * the target and marks a WebSocket upgrade. path() gives the decoded copy when one was made and
 * the raw slice of the target otherwise, so callers see one view either way. set_route() stores
 * the route's parameters shifted to count from path(), and param() slices their values from it.
 */
#include "core/request_record.hpp"

#include "http/fields.hpp"
#include "http/path_decoding.hpp"
#include "http/target.hpp"
#include "router/path.hpp"

namespace quelm_core {

namespace {

constexpr std::string_view default_path = "/";

}  // namespace

std::string_view to_string(RecordError error) noexcept {
    switch (error) {
        case RecordError::unknown_method: return "unknown method";
        case RecordError::undecodable_path: return "undecodable path";
    }
    return "unusable request";
}

quelm_base::Result<RequestRecord, RecordError> RequestRecord::make(IncomingRequest request, tcp::endpoint peer,
                                                                   std::optional<tcp::endpoint> local,
                                                                   TransportKind transport) {
    const std::optional<quelm_http::Method> method = quelm_http::method_from_name(request.head.method());
    // A method outside the standard set is still accepted when its text is a token: "PURGE" gives
    // no Method but passes is_token, so the record keeps GET with standard_method() false.
    if (!method && !quelm_http::is_token(request.head.method())) return quelm_base::Err{RecordError::unknown_method};
    RequestRecord record(std::move(request), method, std::move(peer), std::move(local), transport);
    const std::string_view raw = record.raw_path();
    // A plain path is neither decoded nor copied; decoded_path_ stays empty and path() returns the
    // raw slice.
    if (quelm_http::is_plain_path(raw)) return std::move(record);
    if (quelm_http::has_escapes(raw)) {
        auto decoded = quelm_http::decode_path(raw);
        if (!decoded) return quelm_base::Err{RecordError::undecodable_path};
        record.decoded_path_ = std::move(decoded).value();
    } else if (!quelm_http::is_utf8(raw)) {
        return quelm_base::Err{RecordError::undecodable_path};
    }
    return std::move(record);
}

RequestRecord::RequestRecord(IncomingRequest request, std::optional<quelm_http::Method> method, tcp::endpoint peer,
                             std::optional<tcp::endpoint> local, TransportKind transport)
    : head_(std::move(request.head)),
      body_(std::move(request.body)),
      peer_(std::move(peer)),
      local_(std::move(local)),
      method_(method.value_or(quelm_http::Method::GET)),
      transport_(transport) {
    standard_method_ = method.has_value();
    const std::string_view target = head_.target();
    const quelm_http::TargetParts parts = quelm_http::split_target(target);
    // Position relative to the target's first byte: for the target "/a?b=1" the query "b=1"
    // becomes Slice{3, 3}.
    const auto offset = [target](std::string_view part) {
        return Slice{static_cast<std::uint32_t>(part.data() - target.data()), static_cast<std::uint32_t>(part.size())};
    };
    // The "/" default is static text, not a part of the target.
    default_path_ = parts.path.data() < target.data() || parts.path.data() >= target.data() + target.size();
    if (!default_path_) path_ = offset(parts.path);
    if (!parts.query.empty()) query_ = offset(parts.query);
    const auto upgrade = head_.find("upgrade");
    // The kind becomes websocket only when an Upgrade field exists and, together with the joined
    // Connection values, passes the check.
    if (upgrade && quelm_http::is_websocket_upgrade(*upgrade, head_.joined_values("connection"))) {
        kind_ = RequestKind::websocket;
    }
}

std::string_view RequestRecord::raw_path() const noexcept {
    // Slices the target afresh on each call, so the offsets stay right after the record has moved.
    return default_path_ ? default_path : head_.target().substr(path_.pos, path_.len);
}

std::string_view RequestRecord::path() const noexcept {
    // An empty decoded_path_ means no decoding was needed, not an empty path.
    return decoded_path_.empty() ? raw_path() : std::string_view(decoded_path_);
}

void RequestRecord::set_route(const quelm_router::MatchResult& match, bool own_method) noexcept {
    routed_by_own_method_ = own_method;
    // The router's offsets count from the normalised path, which starts at
    // most one byte into path().
    const std::string_view path = this->path();
    const auto shift = static_cast<std::uint32_t>(quelm_router::normalize_path(path).data() - path.data());
    // Cleared first, so a second call replaces the earlier route's parameters instead of adding to
    // them.
    params_.clear();
    for (quelm_router::Param param : match.params) {
        // With a shift of 1, a parameter the router found at offset 0 reads from offset 1 of
        // path().
        param.start += shift;
        params_.push_back(param);
    }
}

PathParam RequestRecord::param(std::size_t i) const noexcept {
    const quelm_router::Param& p = params_[i];
    // The value is sliced from path() at each call, so it views the record's own storage.
    return {p.name, p.value(path())};
}

}  // namespace quelm_core
