// Request-path normalisation and parsing of brace-style route templates
// ("/users/{id}", "/files/{rest:path}") into segments.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quelm_router {

// Removes one leading "/" and then one trailing "/" if at least two bytes
// remain; "" and "/" both become "". The result views `path`.
std::string_view normalize_path(std::string_view path) noexcept;

enum class SegmentKind : std::uint8_t { Static, Param, CatchAll };

// `text` is the literal text of a static segment, or the name of a parameter
// or catch-all. It views the template it was parsed from.
struct Segment {
    SegmentKind kind = SegmentKind::Static;
    std::string_view text;

    friend bool operator==(const Segment&, const Segment&) = default;
};

// Parses an already normalised template. Never fails: an unclosed "{" makes
// the rest literal text, and empty parameter names are kept. A converter
// starting with "path" makes a catch-all; any other converter is ignored.
std::vector<Segment> parse_template(std::string_view normalised_template);

}  // namespace quelm_router
