// UTF-8 validity, as RFC 3629 defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelm_serde {

bool is_valid_utf8(const std::uint8_t* data, std::size_t size) noexcept;

}  // namespace quelm_serde
