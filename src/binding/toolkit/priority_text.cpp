/*
 * Maps a priority word to its level, from 0 for low up to 3 for critical, matching
 * case-insensitively, so "HIGH" gives 2.
 */
#include "binding/toolkit/priority_text.hpp"

#include <array>
#include <string>
#include <utility>

#include "base/ascii.hpp"
#include "binding/toolkit/errors.hpp"

namespace quelm_binding {

std::uint8_t priority_from_text(std::string_view given) {
    // Only ASCII letters can lower-case into one of the four words.
    static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 4> names = {{
        {"low", 0},
        {"normal", 1},
        {"high", 2},
        {"critical", 3},
    }};
    for (const auto& [word, value] : names) {
        if (quelm_base::iequals(given, word)) return value;
    }
    // An unknown word raises RuntimeError rather than ValueError, quoting the text exactly as
    // given.
    throw raise(PyExc_RuntimeError, "Invalid priority '" + std::string(given) + "'. Use: low, normal, high, critical");
}

}  // namespace quelm_binding
