#include "serde/utf8.hpp"

#include <simdjson.h>

namespace quelm_serde {

// simdjson's validator checks whole blocks at a time and follows the same
// definition (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(const std::uint8_t* data, std::size_t size) noexcept {
    return simdjson::validate_utf8(reinterpret_cast<const char*>(data), size);
}

}  // namespace quelm_serde
