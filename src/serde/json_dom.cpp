#include "serde/json_dom.hpp"

#include "serde/json_decoder.hpp"

namespace quelm_serde {

namespace {

// Headroom over the nesting limit so simdjson never refuses a text the
// limit allows (it counts the scalar inside the deepest container too).
constexpr std::size_t parser_depth = json_max_nesting + 2;
constexpr std::size_t shared_parser_limit = 1 << 20;

}  // namespace

bool JsonDom::parse(std::span<const std::uint8_t> bytes, simdjson::dom::parser& reused) {
    if (bytes.empty()) return false;
    simdjson::dom::parser* parser = &reused;
    if (bytes.size() > shared_parser_limit) {
        own_ = std::make_unique<simdjson::dom::parser>();
        parser = own_.get();
    }
    if (parser->max_depth() != parser_depth && parser->allocate(bytes.size(), parser_depth) != simdjson::SUCCESS) {
        return false;
    }
    return parser->parse(reinterpret_cast<const char*>(bytes.data()), bytes.size()).get(root_) == simdjson::SUCCESS;
}

}  // namespace quelm_serde
