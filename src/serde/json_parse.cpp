#include "serde/json_parse.hpp"

#include "serde/json_decoder.hpp"

namespace quelm_serde {

JsonParse parse_json(std::span<const std::uint8_t> bytes) {
    JsonParse out;
    out.value = decode_json(bytes);
    if (!out.value) out.error = "invalid JSON";
    return out;
}

}  // namespace quelm_serde
