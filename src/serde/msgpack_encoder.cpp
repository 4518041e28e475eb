/*
 * Encodes a JsonValue tree as MessagePack by walking it with write_tree into a MsgPackWriter.
 */
#include "serde/msgpack_encoder.hpp"

#include "serde/msgpack_writer.hpp"
#include "serde/tree_writer.hpp"

namespace quelm_serde {

void encode_msgpack(const JsonValue& value, ByteVector& out) {
    MsgPackWriter writer(out);
    write_tree(value, writer);
}

}  // namespace quelm_serde
