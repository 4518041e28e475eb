/*
 * Parses a comma-separated list of bare level names and target=level directives, then gives the
 * most verbose level allowed for a target. The longest directive whose target matches decides, and
 * the bare level applies when none does.
 */
#include "log/filter.hpp"

#include "base/ascii.hpp"

namespace quelm_log {

namespace {

// A directive matches only on a whole "::" segment: "http" matches "http" and "http::wire" but not
// "https".
bool target_matches(std::string_view directive, std::string_view target) noexcept {
    if (!target.starts_with(directive)) return false;
    std::string_view rest = target.substr(directive.size());
    return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept {
    static constexpr std::pair<std::string_view, LevelFilter> names[] = {
        {"off", LevelFilter::off},     {"error", LevelFilter::error}, {"warn", LevelFilter::warn},
        {"info", LevelFilter::info},   {"debug", LevelFilter::debug}, {"trace", LevelFilter::trace},
    };
    for (const auto& [name, filter] : names) {
        if (quelm_base::iequals(text, name)) return filter;
    }
    return std::nullopt;
}

// Unknown levels and items with an empty target are skipped, and a later bare level overrides an
// earlier one; e.g. "info,quelm::http=debug" gives default info and one directive.
TargetFilter TargetFilter::parse(std::string_view directives) {
    TargetFilter filter;
    while (!directives.empty()) {
        std::size_t comma = directives.find(',');
        std::string_view item = quelm_base::trim_space(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (item.empty()) continue;
        std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level_filter(item)) filter.default_ = *level;
            continue;
        }
        auto level = parse_level_filter(quelm_base::trim_space(item.substr(eq + 1)));
        std::string_view target = quelm_base::trim_space(item.substr(0, eq));
        if (level && !target.empty()) filter.directives_.push_back({std::string(target), *level});
    }
    return filter;
}

LevelFilter TargetFilter::ceiling_for(std::string_view target) const noexcept {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        // Strictly longer wins, so among equal-length matches the first listed is kept.
        if (target_matches(d.target, target) && (!best || d.target.size() > best->target.size())) best = &d;
    }
    return best ? best->ceiling : default_;
}

}  // namespace quelm_log
