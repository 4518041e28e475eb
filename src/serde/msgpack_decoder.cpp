/*
 * Decodes one MessagePack value into a tree, with MsgpackReader feeding a TreeBuilder.
 */
#include "serde/msgpack_decoder.hpp"

#include "serde/msgpack_reader.hpp"
#include "serde/value_builder.hpp"

namespace quelm_serde {

std::optional<JsonValue> decode_msgpack(std::span<const std::uint8_t> bytes, DecodeFault* fault) {
    TreeBuilder builder;
    MsgpackReader<TreeBuilder> reader(bytes, builder);
    std::optional<JsonValue> value = reader.read();
    // The fault is copied only on refusal, when read() has set it.
    if (!value && fault) *fault = reader.fault();
    return value;
}

}  // namespace quelm_serde
