// Status codes: which ones a response may carry, and their reason phrases.
#pragma once

#include <cstdint>
#include <string_view>

namespace quelm_http {

constexpr bool is_valid_status(unsigned status) noexcept { return status >= 100 && status <= 999; }

// The reason phrase for a status line: the registered names as RFC 9110
// has them (413 Content Too Large, 422 Unprocessable Content), 425 Too
// Early, 418 I'm a Teapot, and none for unregistered codes.
std::string_view reason_phrase(unsigned status) noexcept;

}  // namespace quelm_http
