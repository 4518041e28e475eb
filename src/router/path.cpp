// Path normalisation and route-template parsing.
#include "router/path.hpp"

namespace quelm_router {

std::string_view normalize_path(std::string_view path) noexcept {
    // "/" becomes "" here, and the size check below then leaves it as "".
    if (path.starts_with('/')) path.remove_prefix(1);
    // A lone remaining "/" is kept: "//" becomes "/", while "users/" becomes "users".
    if (path.size() >= 2 && path.ends_with('/')) path.remove_suffix(1);
    return path;
}

std::vector<Segment> parse_template(std::string_view tmpl) {
    std::vector<Segment> segments;
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        const std::size_t open = tmpl.find('{', pos);
        if (open == std::string_view::npos) {
            segments.push_back({SegmentKind::Static, tmpl.substr(pos)});
            break;
        }
        // Skips empty literal text, so "{a}{b}" gives just two Param segments.
        if (open > pos) segments.push_back({SegmentKind::Static, tmpl.substr(pos, open - pos)});

        const std::size_t close = tmpl.find('}', open + 1);
        if (close == std::string_view::npos) {
            segments.push_back({SegmentKind::Static, tmpl.substr(open)});
            break;
        }

        const std::string_view inner = tmpl.substr(open + 1, close - open - 1);
        const std::size_t colon = inner.find(':');
        // With no colon, substr(0, npos) keeps the whole inner text: "{id}" names "id" and
        // "{rest:path}" names "rest".
        const std::string_view name = inner.substr(0, colon);
        // An empty converter, as in "{a:}", yields a plain Param.
        const bool catch_all = colon != std::string_view::npos && inner.substr(colon + 1).starts_with("path");
        segments.push_back({catch_all ? SegmentKind::CatchAll : SegmentKind::Param, name});
        // Text after "}" becomes the next static segment on the next pass.
        pos = close + 1;
    }
    return segments;
}

}  // namespace quelm_router
