// The parts of a request target that routing and the application see.
#pragma once

#include <cstdint>
#include <string_view>

namespace quelm_http {

struct TargetParts {
    // Not decoded, without query or fragment: the part before "?" of an
    // origin-form target, the path of an absolute-form target, "*" for the
    // asterisk form; "/" when that is empty (authority form too).
    std::string_view path;
    // After the first "?", up to a fragment; empty when there is none.
    std::string_view query;
};

// Both parts view `target` (or static text for the "/" default).
TargetParts split_target(std::string_view target) noexcept;

// The shape of a request target (RFC 9112 section 3.2). Anything else is
// `invalid`: a target such as "!" or "?x=1" has no path a server could
// agree on with a proxy in front of it.
enum class TargetForm : std::uint8_t {
    origin,     // "/path?query"
    absolute,   // "scheme://authority/path?query"
    authority,  // "host:port", for CONNECT
    asterisk,   // "*", for a server-wide OPTIONS
    invalid,
};

TargetForm target_form(std::string_view target) noexcept;

}  // namespace quelm_http
