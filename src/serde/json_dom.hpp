// JsonDom: one JSON text parsed by simdjson's DOM parser, for readers that
// walk the document themselves (the Python binding builds its objects
// straight from it). Acceptance is simdjson's: a text it refuses (among
// them valid texts with numbers beyond 64 bits, which decode_json reads as
// doubles) is reported as not parsed, and the caller falls back to
// decode_json. The nesting limit is the walker's to enforce.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <span>

namespace quelm_serde {

class JsonDom {
public:
    // Parses `bytes` with `reused`, a parser kept by the caller between
    // calls (a text above 1 MiB gets one of its own, so the kept one holds
    // no more than that). The root is valid while this object lives and
    // nothing else parses with `reused`.
    bool parse(std::span<const std::uint8_t> bytes, simdjson::dom::parser& reused);
    simdjson::dom::element root() const noexcept { return root_; }

private:
    std::unique_ptr<simdjson::dom::parser> own_;
    simdjson::dom::element root_;
};

}  // namespace quelm_serde
