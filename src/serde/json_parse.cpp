/*
 * Decodes with decode_json and, only on refusal, rescans the same bytes to describe the fault.
 */
#include "serde/json_parse.hpp"

#include "serde/json_decoder.hpp"
#include "serde/json_diagnostics.hpp"

namespace quelm_serde {

JsonParse parse_json(std::span<const std::uint8_t> bytes) {
    JsonParse out;
    out.value = decode_json(bytes);
    if (!out.value) out.error = describe_json_fault(bytes);
    return out;
}

}  // namespace quelm_serde
