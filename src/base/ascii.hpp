// ASCII text helpers shared by every library: case-insensitive comparison,
// lower-casing and trimming. Locale-free on purpose: protocol text (header
// names, tokens, log directives) is ASCII whatever the process locale says.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace quelm_base {

constexpr char to_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower-cases `text` in place; bytes outside A-Z are left alone.
inline void to_lower_in_place(std::string& text) noexcept {
    for (char& c : text) c = to_lower(c);
}

inline std::string to_lower_copy(std::string_view text) {
    std::string out(text);
    to_lower_in_place(out);
    return out;
}

constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}

// Strips leading and trailing bytes that belong to `set`.
constexpr std::string_view trim(std::string_view s, std::string_view set) noexcept {
    const auto first = s.find_first_not_of(set);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(set) - first + 1);
}

// Spaces and horizontal tabs: HTTP's optional white space.
constexpr std::string_view trim_blanks(std::string_view s) noexcept { return trim(s, " \t"); }

// Every ASCII white-space byte (as isspace in the C locale).
constexpr std::string_view trim_space(std::string_view s) noexcept { return trim(s, " \t\n\v\f\r"); }

}  // namespace quelm_base
