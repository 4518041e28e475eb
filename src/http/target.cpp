#include "http/target.hpp"

#include <algorithm>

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

// RFC 3986: unreserved, sub-delims, ":" and "@" and "%" (percent
// escapes), plus the brackets of an IP literal.
bool is_authority_char(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@%[]").find(c) != std::string_view::npos;
}

bool is_authority(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_authority_char);
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool is_scheme(std::string_view text) noexcept {
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !alpha(text.front())) return false;
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

std::string_view query_of(std::string_view target) noexcept {
    target = target.substr(0, target.find('#'));  // a fragment is not part of the query
    const auto question = target.find('?');
    return question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
}

}  // namespace

TargetParts split_target(std::string_view target) noexcept { return {path_of(target), query_of(target)}; }

TargetForm target_form(std::string_view target) noexcept {
    if (target.starts_with('/')) return TargetForm::origin;
    if (target == "*") return TargetForm::asterisk;
    const auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
        if (!is_scheme(target.substr(0, scheme_end))) return TargetForm::invalid;
        const std::string_view rest = target.substr(scheme_end + 3);
        return is_authority(rest.substr(0, rest.find_first_of("/?#"))) ? TargetForm::absolute : TargetForm::invalid;
    }
    // authority-form is host ":" port, nothing more.
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == target.size()) return TargetForm::invalid;
    const std::string_view port = target.substr(colon + 1);
    const bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || target.find_first_of("/?#") != std::string_view::npos || !is_authority(target)) {
        return TargetForm::invalid;
    }
    return TargetForm::authority;
}

}  // namespace quelm_http
