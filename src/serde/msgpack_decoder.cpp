#include "serde/msgpack_decoder.hpp"

#include "serde/msgpack_reader.hpp"
#include "serde/value_builder.hpp"

namespace quelm_serde {

std::optional<JsonValue> decode_msgpack(std::span<const std::uint8_t> bytes) {
    TreeBuilder builder;
    return MsgpackReader<TreeBuilder>(bytes, builder).read();
}

}  // namespace quelm_serde
