/*
 * Decodes the first CBOR data item in a byte span into a JsonValue tree by driving CborReader with
 * a TreeBuilder.
 */
#include "serde/cbor_decoder.hpp"

#include "serde/cbor_reader.hpp"
#include "serde/value_builder.hpp"

namespace quelm_serde {

std::optional<JsonValue> decode_cbor(std::span<const std::uint8_t> bytes) {
    TreeBuilder builder;
    // The reader is a temporary, so its fault() is lost: a refused input shows only as an empty
    // result, while builder exceptions still propagate.
    return CborReader<TreeBuilder>(bytes, builder).read();
}

}  // namespace quelm_serde
