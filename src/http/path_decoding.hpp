// Percent-decoding of a request path and the UTF-8 check on its result:
// the application is given the path as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quelm_http {

enum class PathError : std::uint8_t {
    // "%" not followed by two hexadecimal digits.
    bad_escape,
    // The decoded bytes are not well-formed UTF-8.
    not_utf8,
};

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view bytes) noexcept;

// True when the path is ASCII without a percent-escape: nothing to decode
// and nothing to check, the case of nearly every request, in one pass.
constexpr bool is_plain_path(std::string_view path) noexcept {
    for (const char c : path) {
        if (c == '%' || static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// True when the path holds a percent-escape to decode.
constexpr bool has_escapes(std::string_view path) noexcept { return path.find('%') != std::string_view::npos; }

// Decodes every "%XX" of `path` (and nothing else: "+" stays "+") and
// checks that the result is UTF-8.
quelm_base::Result<std::string, PathError> decode_path(std::string_view path);

}  // namespace quelm_http
