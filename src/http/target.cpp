#include "http/target.hpp"

namespace quelm_http {

namespace {

std::string_view path_of(std::string_view target) noexcept {
    std::string_view path = target;
    if (!path.starts_with('/') && path != "*") {
        // absolute-form "scheme://authority/path?query": skip to the path.
        const auto scheme_end = path.find("://");
        if (scheme_end != std::string_view::npos) {
            path.remove_prefix(scheme_end + 3);
            const auto slash = path.find_first_of("/?#");
            path = slash == std::string_view::npos || path[slash] != '/' ? std::string_view{} : path.substr(slash);
        } else {
            // authority-form (CONNECT host:port) has no path.
            path = {};
        }
    }
    // The path ends at the query or at a fragment (which clients should
    // not send, but some do).
    path = path.substr(0, path.find_first_of("?#"));
    return path.empty() ? std::string_view("/") : path;
}

std::string_view query_of(std::string_view target) noexcept {
    target = target.substr(0, target.find('#'));  // a fragment is not part of the query
    const auto question = target.find('?');
    return question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
}

}  // namespace

TargetParts split_target(std::string_view target) noexcept { return {path_of(target), query_of(target)}; }

}  // namespace quelm_http
