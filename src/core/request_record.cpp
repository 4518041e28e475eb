#include "core/request_record.hpp"

#include "http/fields.hpp"
#include "http/target.hpp"
#include "router/path.hpp"

namespace quelm_core {

namespace {

constexpr std::string_view default_path = "/";

}  // namespace

quelm_http::Method map_method(std::string_view method_text) noexcept {
    return quelm_http::method_from_name(method_text).value_or(quelm_http::Method::GET);
}

RequestRecord::RequestRecord(IncomingRequest request, tcp::endpoint peer, std::optional<tcp::endpoint> local)
    : head_(std::move(request.head)),
      body_(std::move(request.body)),
      peer_(std::move(peer)),
      local_(std::move(local)),
      method_(map_method(head_.method())) {
    const std::string_view target = head_.target();
    const quelm_http::TargetParts parts = quelm_http::split_target(target);
    const auto offset = [target](std::string_view part) {
        return Slice{static_cast<std::uint32_t>(part.data() - target.data()), static_cast<std::uint32_t>(part.size())};
    };
    // The "/" default is static text, not a part of the target.
    default_path_ = parts.path.data() < target.data() || parts.path.data() >= target.data() + target.size();
    if (!default_path_) path_ = offset(parts.path);
    if (!parts.query.empty()) query_ = offset(parts.query);
    const auto upgrade = head_.find("upgrade");
    if (upgrade && quelm_http::is_websocket_upgrade(*upgrade)) kind_ = RequestKind::websocket;
}

std::string_view RequestRecord::path() const noexcept {
    return default_path_ ? default_path : head_.target().substr(path_.pos, path_.len);
}

void RequestRecord::set_route(const quelm_router::MatchResult& match) noexcept {
    // The router's offsets count from the normalised path, which starts at
    // most one byte into path().
    const std::string_view path = this->path();
    const auto shift = static_cast<std::uint32_t>(quelm_router::normalize_path(path).data() - path.data());
    params_.clear();
    for (quelm_router::Param param : match.params) {
        param.start += shift;
        params_.push_back(param);
    }
}

PathParam RequestRecord::param(std::size_t i) const noexcept {
    const quelm_router::Param& p = params_[i];
    return {p.name, p.value(path())};
}

}  // namespace quelm_core
