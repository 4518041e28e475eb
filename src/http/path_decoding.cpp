/*
 * Percent-decodes a request path into raw bytes, then checks those bytes as UTF-8 in a second
 * pass. A malformed escape fails during decoding; well-formed escapes that spell invalid UTF-8
 * fail afterwards.
 */
#include "http/path_decoding.hpp"

namespace quelm_http {

namespace {

// Accepts digits of either case; -1 marks a non-digit, which decode_path reports as a bad escape.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

}  // namespace

bool is_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        std::size_t extra = 0;
        // The range the first continuation byte may take narrows for the
        // leads that could otherwise spell an overlong form, a surrogate or
        // a code point past U+10FFFF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // A lead byte needing `extra` continuations must have more than `extra` bytes left,
        // counting itself, so a sequence cut off at the end fails.
        if (static_cast<std::size_t>(end - p) <= extra) return false;
        // The narrowed range lies inside 0x80..0xBF, so this also serves as the first continuation
        // test; e.g. 0xE0 0x80 0x80 fails here as overlong.
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i <= extra; ++i) {
            if (!is_continuation(p[i])) return false;
        }
        p += extra + 1;
    }
    return true;
}

quelm_base::Result<std::string, PathError> decode_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out.push_back(path[i]);
            continue;
        }
        // Both digits must exist: for a trailing "%4", i + 2 is not below the size, so high and
        // low stay -1.
        const int high = i + 2 < path.size() ? hex_value(path[i + 1]) : -1;
        const int low = high >= 0 ? hex_value(path[i + 2]) : -1;
        if (low < 0) return quelm_base::Err{PathError::bad_escape};
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (!is_utf8(out)) return quelm_base::Err{PathError::not_utf8};
    return out;
}

}  // namespace quelm_http
