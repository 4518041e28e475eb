// Log levels, most severe first, so "enabled" is a plain comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelm_log {

enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// Filter ceiling: events at or above this severity pass; off passes none.
enum class LevelFilter : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

constexpr bool passes(Level level, LevelFilter filter) noexcept {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept;

}  // namespace quelm_log
