#include "serde/protobuf_codec.hpp"

#include "serde/serde_format.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <cmath>
#include <utility>
#include <vector>

namespace quelm_serde {

namespace {

double to_double(const JsonValue& value) {
    switch (value.number_kind()) {
    case NumberKind::Unsigned: return static_cast<double>(value.as_u64());
    case NumberKind::Signed: return static_cast<double>(value.as_i64());
    case NumberKind::Double: return value.as_double();
    }
    return 0.0;
}

void fill(const JsonValue& value, google::protobuf::Value& out) {
    switch (value.kind()) {
    case JsonKind::Null: out.set_null_value(google::protobuf::NULL_VALUE); return;
    case JsonKind::Bool: out.set_bool_value(value.as_bool()); return;
    case JsonKind::Number: out.set_number_value(to_double(value)); return;
    case JsonKind::String: out.set_string_value(value.as_string()); return;
    case JsonKind::Array: {
        google::protobuf::ListValue* list = out.mutable_list_value();
        list->mutable_values()->Reserve(static_cast<int>(value.as_array().size()));
        for (const JsonValue& item : value.as_array()) fill(item, *list->add_values());
        return;
    }
    case JsonKind::Object: {
        auto* fields = out.mutable_struct_value()->mutable_fields();
        for (const JsonMember& member : value.as_object()) fill(member.value, (*fields)[member.key]);
        return;
    }
    }
}

}  // namespace

google::protobuf::Value value_to_proto(const JsonValue& value) {
    google::protobuf::Value message;
    fill(value, message);
    return message;
}

JsonValue proto_to_value(const google::protobuf::Value& message) {
    using Kind = google::protobuf::Value::KindCase;
    switch (message.kind_case()) {
    case Kind::kNumberValue: return JsonValue::from_double(message.number_value());
    case Kind::kStringValue: return JsonValue::string(message.string_value());
    case Kind::kBoolValue: return JsonValue::boolean(message.bool_value());
    case Kind::kStructValue: {
        std::vector<JsonMember> members;
        members.reserve(message.struct_value().fields_size());
        for (const auto& [key, field] : message.struct_value().fields()) {
            members.push_back(JsonMember{key, proto_to_value(field)});
        }
        // A map's order is the hash table's: sorted here.
        return JsonValue::object(JsonObject::from_members(std::move(members)));
    }
    case Kind::kListValue: {
        JsonArray items;
        items.reserve(static_cast<std::size_t>(message.list_value().values_size()));
        for (const google::protobuf::Value& item : message.list_value().values()) items.push_back(proto_to_value(item));
        return JsonValue::array(std::move(items));
    }
    case Kind::kNullValue:
    case Kind::KIND_NOT_SET: return JsonValue::null();
    }
    return JsonValue::null();
}

std::optional<std::string> append_proto(const google::protobuf::Value& message, ByteVector& out,
                                        std::size_t room) {
    const std::size_t size = message.ByteSizeLong();
    if (size > room) {
        return "buffer capacity insufficient: " + std::to_string(size) + " bytes required, " + std::to_string(room) +
               " remaining";
    }
    if (size > static_cast<std::size_t>(INT_MAX)) {
        return "message of " + std::to_string(size) + " bytes exceeds the 2 GiB a protobuf message may hold";
    }
    const std::size_t start = out.size();
    out.resize(start + size);
    bool failed;
    {
        // The coded stream may hold the tail in its own buffer until it is
        // trimmed: the bytes are final once this scope ends.
        google::protobuf::io::ArrayOutputStream stream(out.data() + start, static_cast<int>(size));
        google::protobuf::io::CodedOutputStream coded(&stream);
        // Deterministic: map entries (struct fields) are written sorted by key.
        coded.SetSerializationDeterministic(true);
        message.SerializeWithCachedSizes(&coded);
        coded.Trim();
        failed = coded.HadError();
    }
    if (failed) {
        out.resize(start);
        return std::string("protobuf encoder error");
    }
    return std::nullopt;
}

// A Value nests as Value -> Struct -> map entry -> Value (or Value ->
// ListValue -> Value): at most three messages per level, and the output of
// max_nesting levels must read back.
constexpr int protobuf_max_messages = 3 * static_cast<int>(max_nesting) + 1;

std::optional<JsonValue> decode_protobuf(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    // libprotobuf logs a string that is not UTF-8 on standard error; a
    // refusal here is silent, its caller words it. The silencer is process
    // wide while it lives, so another thread's protobuf warning in that
    // window is lost too: nothing else in this process relies on them.
    const google::protobuf::LogSilencer silence;
    google::protobuf::Value message;
    google::protobuf::io::CodedInputStream input(bytes.data(), static_cast<int>(bytes.size()));
    input.SetRecursionLimit(protobuf_max_messages);
    // A zero tag ends a message read from a stream; here it is an error,
    // as ParseFromArray has it: the whole input must be the message.
    if (!message.ParseFromCodedStream(&input) || !input.ConsumedEntireMessage()) return std::nullopt;
    return proto_to_value(message);
}

}  // namespace quelm_serde
