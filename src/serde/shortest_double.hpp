// The shortest decimal text that reads back to the same double, always
// with a fraction or an exponent: 1.0, 0.1, 1e20, 1e-7,
// 1.8446744073709552e19. Plain notation is used while the decimal point
// falls within 16 digits of the first one, as for 1234.5 or 0.00001.
#pragma once

#include <cstddef>

namespace quelm_serde {

// Room the writer needs at `out` (more than the text, which is at most 25
// chars: the layout stores whole 16-byte blocks).
inline constexpr std::size_t shortest_double_max_chars = 48;

// Precondition: d is finite. Returns the number of chars written.
std::size_t write_shortest_double(double d, char* out) noexcept;

}  // namespace quelm_serde
