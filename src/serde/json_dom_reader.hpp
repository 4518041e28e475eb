// A parsed JSON document (see json_dom.hpp) handed to a builder (see
// value_builder.hpp), with the nesting limit applied: nullopt when arrays
// and objects nest deeper than json_max_nesting.
#pragma once

#include <simdjson.h>

#include <optional>

#include "serde/json_decoder.hpp"
#include "serde/value_builder.hpp"

namespace quelm_serde {

template <class Builder>
std::optional<typename Builder::Value> read_json_dom(simdjson::dom::element e, Builder& b, std::size_t depth = 0) {
    using simdjson::dom::element_type;
    switch (e.type()) {
    case element_type::NULL_VALUE: return b.null();
    case element_type::BOOL: return b.boolean(e.get_bool().value_unsafe());
    case element_type::UINT64: return b.from_u64(e.get_uint64().value_unsafe());
    case element_type::INT64: {
        const std::int64_t i = e.get_int64().value_unsafe();
        if (i >= 0) return b.from_u64(static_cast<std::uint64_t>(i));
        return b.from_i64(i);
    }
    case element_type::DOUBLE: return b.from_double(e.get_double().value_unsafe());
    case element_type::STRING: return b.string(e.get_string().value_unsafe());
    case element_type::ARRAY: {
        if (depth == json_max_nesting) return std::nullopt;
        const simdjson::dom::array array = e.get_array().value_unsafe();
        // The document's count saturates at 0xffffff: beyond, it is unknown.
        const std::size_t count = array.size();
        typename Builder::Array items = b.begin_array(count < 0xffffff ? count : unknown_count);
        for (simdjson::dom::element item : array) {
            std::optional<typename Builder::Value> v = read_json_dom(item, b, depth + 1);
            if (!v) return std::nullopt;
            b.push(items, std::move(*v));
        }
        return b.finish_array(std::move(items));
    }
    case element_type::OBJECT: {
        if (depth == json_max_nesting) return std::nullopt;
        // A local: iterating the temporary result would dangle.
        const simdjson::dom::object fields = e.get_object().value_unsafe();
        typename Builder::Map members = b.begin_map(fields.size() < 0xffffff ? fields.size() : unknown_count);
        for (simdjson::dom::key_value_pair field : fields) {
            std::optional<typename Builder::Value> v = read_json_dom(field.value, b, depth + 1);
            if (!v) return std::nullopt;
            b.put(members, field.key, std::move(*v));
        }
        return b.finish_map(std::move(members));
    }
    }
    return std::nullopt;
}

}  // namespace quelm_serde
