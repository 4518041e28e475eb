// libFuzzer target: any bytes as JSON. The reader that describes its faults
// must accept exactly what the plain reader accepts, build the same tree and
// explain every refusal, and the fault scanner walks the same grammar: it
// finds a fault in every refused text and none in an accepted one. An
// accepted text written back and read again gives the same tree, and writing
// that tree again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/serde_check.hpp"
#include "serde/json_decoder.hpp"
#include "serde/json_diagnostics.hpp"
#include "serde/json_encoder.hpp"
#include "serde/json_parse.hpp"

using quelm_fuzz::require;
using quelm_fuzz::require_same;

namespace {

// What the fault scanner says of a text it finds nothing wrong with.
bool scanner_found_nothing(const std::string& description) {
    return std::string_view(description).starts_with("refused by the JSON reader");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const std::optional<quelm_serde::JsonValue> first = quelm_serde::decode_json(input);
    const quelm_serde::JsonParse described = quelm_serde::parse_json(input);
    require(first.has_value() == described.value.has_value(), "parse_json and decode_json disagree on acceptance");
    if (!first) {
        require(!described.error.empty(), "a refused text without an error text");
        require(!scanner_found_nothing(described.error), "the fault scanner finds nothing wrong in a refused text");
        return 0;
    }
    require_same(*first, *described.value, "parse_json builds another tree");
    require(scanner_found_nothing(quelm_serde::describe_json_fault(input)), "the fault scanner refuses an accepted text");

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
