// Walks a value tree into any of the format writers (object keys come out
// in the tree's ascending order).
#pragma once

#include "serde/json_value.hpp"

namespace quelm_serde {

// Recursion depth matches the tree's nesting. Each value becomes its writer calls in order, and a
// container's calls sit between its begin and end.
template <class Writer>
void write_tree(const JsonValue& value, Writer& writer) {
    switch (value.kind()) {
    case JsonKind::Null: return writer.null();
    case JsonKind::Bool: return writer.boolean(value.as_bool());
    case JsonKind::Number:
        switch (value.number_kind()) {
        case NumberKind::Unsigned: return writer.unsigned_integer(value.as_u64());
        case NumberKind::Signed: return writer.signed_integer(value.as_i64());
        case NumberKind::Double: return writer.number(value.as_double());
        }
        // Reached only for a number kind outside the three, and then nothing is written for the
        // value.
        return;
    case JsonKind::String: return writer.string(value.as_string());
    case JsonKind::Array:
        // The count reaches the writer before any item, so a writer can put a length prefix ahead
        // of the items.
        writer.begin_array(value.as_array().size());
        for (const JsonValue& item : value.as_array()) write_tree(item, writer);
        return writer.end_array();
    case JsonKind::Object:
        writer.begin_map(value.as_object().size());
        // Each member is one map_key call followed by its value's calls, in the object's stored
        // order.
        for (const JsonMember& member : value.as_object()) {
            writer.map_key(member.key);
            write_tree(member.value, writer);
        }
        return writer.end_map();
    }
}

}  // namespace quelm_serde
