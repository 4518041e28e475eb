// JsonValue: the value tree every format is decoded into and encoded from.
// Six kinds; a number is an unsigned 64-bit integer (every integer >= 0), a
// signed one (negatives only) or a finite double. Object keys are unique and
// always kept in ascending byte order, so every encoder writes them sorted
// without sorting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quelm_serde {

class JsonValue;
struct JsonMember;

using JsonArray = std::vector<JsonValue>;

// A map kept as a vector sorted by key: iteration is the written order, and
// decoders that see keys already sorted append at the back.
class JsonObject {
public:
    using const_iterator = std::vector<JsonMember>::const_iterator;

    // Entries in any order; of repeated keys the last one stays. Sorting
    // once keeps a decoder's cost at n log n where inserting one key at a
    // time would move the tail on every out-of-order key.
    static JsonObject from_members(std::vector<JsonMember> members);

    // Replaces the value of an existing key.
    void insert(std::string key, JsonValue value);
    const JsonValue* find(std::string_view key) const noexcept;
    // These and the special members are defined below JsonMember: clang
    // instantiates std::vector's constexpr members where they are used, and
    // needs the element type complete there.
    JsonObject() noexcept;
    JsonObject(const JsonObject&);
    JsonObject(JsonObject&&) noexcept;
    JsonObject& operator=(const JsonObject&);
    JsonObject& operator=(JsonObject&&) noexcept;
    ~JsonObject();

    std::size_t size() const noexcept;
    bool empty() const noexcept;
    void reserve(std::size_t n);
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;

    friend bool operator==(const JsonObject&, const JsonObject&);

private:
    std::vector<JsonMember> members_;
};

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };
enum class NumberKind : std::uint8_t { Unsigned, Signed, Double };

class JsonValue {
public:
    JsonValue() noexcept = default;  // null

    static JsonValue null() noexcept { return JsonValue(); }
    static JsonValue boolean(bool b) noexcept { return JsonValue(Storage(std::in_place_type<bool>, b)); }
    static JsonValue from_u64(std::uint64_t u) noexcept {
        return JsonValue(Storage(std::in_place_type<std::uint64_t>, u));
    }
    // A non-negative integer is always held unsigned.
    static JsonValue from_i64(std::int64_t i) noexcept;
    // NaN and the infinities cannot be held: they give null.
    static JsonValue from_double(double d) noexcept;
    static JsonValue string(std::string s) { return JsonValue(Storage(std::in_place_type<std::string>, std::move(s))); }
    static JsonValue array(JsonArray a = {}) { return JsonValue(Storage(std::in_place_type<JsonArray>, std::move(a))); }
    static JsonValue object(JsonObject o = {}) {
        return JsonValue(Storage(std::in_place_type<JsonObject>, std::move(o)));
    }

    JsonKind kind() const noexcept;
    // Precondition: kind() == JsonKind::Number.
    NumberKind number_kind() const noexcept;

    bool is_null() const noexcept { return data_.index() == 0; }
    // Accessors require the matching kind (std::bad_variant_access otherwise).
    bool as_bool() const { return std::get<bool>(data_); }
    std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
    std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
    double as_double() const { return std::get<double>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    const JsonArray& as_array() const { return std::get<JsonArray>(data_); }
    JsonArray& as_array() { return std::get<JsonArray>(data_); }
    const JsonObject& as_object() const { return std::get<JsonObject>(data_); }
    JsonObject& as_object() { return std::get<JsonObject>(data_); }

    friend bool operator==(const JsonValue&, const JsonValue&) = default;

private:
    using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                                 JsonArray, JsonObject>;
    explicit JsonValue(Storage data) noexcept : data_(std::move(data)) {}

    Storage data_;
};

struct JsonMember {
    std::string key;
    JsonValue value;

    friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

inline JsonObject::JsonObject() noexcept = default;
inline JsonObject::JsonObject(const JsonObject&) = default;
inline JsonObject::JsonObject(JsonObject&&) noexcept = default;
inline JsonObject& JsonObject::operator=(const JsonObject&) = default;
inline JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
inline JsonObject::~JsonObject() = default;
inline std::size_t JsonObject::size() const noexcept { return members_.size(); }
inline bool JsonObject::empty() const noexcept { return members_.empty(); }
inline void JsonObject::reserve(std::size_t n) { members_.reserve(n); }
inline JsonObject::const_iterator JsonObject::begin() const noexcept { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const noexcept { return members_.end(); }

// A readable rendering for test failures and logs (not a JSON writer:
// numbers carry their representation, u/i/d).
std::string debug_string(const JsonValue& value);

}  // namespace quelm_serde
