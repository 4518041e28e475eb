// libFuzzer target: any bytes as JSON. The reader that describes its faults
// must accept exactly what the plain reader accepts, build the same tree and
// explain every refusal; an accepted text written back and read again gives
// the same tree, and writing that tree again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fuzz/serde_check.hpp"
#include "serde/json_decoder.hpp"
#include "serde/json_encoder.hpp"
#include "serde/json_parse.hpp"

using quelm_fuzz::require;
using quelm_fuzz::require_same;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const std::optional<quelm_serde::JsonValue> first = quelm_serde::decode_json(input);
    const quelm_serde::JsonParse described = quelm_serde::parse_json(input);
    require(first.has_value() == described.value.has_value(), "parse_json and decode_json disagree on acceptance");
    if (!first) {
        require(!described.error.empty(), "a refused text without an error text");
        return 0;
    }
    require_same(*first, *described.value, "parse_json builds another tree");

    quelm_serde::ByteVector text;
    quelm_serde::encode_json(*first, text);
    const std::optional<quelm_serde::JsonValue> again = quelm_serde::decode_json(text);
    require(again.has_value(), "written JSON is refused");
    require_same(*first, *again, "JSON round trip");
    quelm_serde::ByteVector text_again;
    quelm_serde::encode_json(*again, text_again);
    require(text == text_again, "the same tree written twice differs");
    return 0;
}
