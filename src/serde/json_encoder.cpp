/*
 * Walks the tree with write_tree into a JsonWriter over out, then calls finish.
 */
#include "serde/json_encoder.hpp"

#include "serde/json_writer.hpp"
#include "serde/tree_writer.hpp"

namespace quelm_serde {

void encode_json(const JsonValue& value, ByteVector& out) {
    JsonWriter writer(out);
    write_tree(value, writer);
    writer.finish();
}

}  // namespace quelm_serde
