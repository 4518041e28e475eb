/*
 * Keeps JsonObject as a vector sorted by key with unique keys, normalizes numbers so each value
 * has one representation, and maps the variant's index to the public kinds. Sorted order is what
 * lets find use binary search and operator== compare members in sequence.
 */
#include "serde/json_value.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quelm_serde {

namespace {

// Comparator for lower_bound with a string_view key, so a lookup builds no std::string.
bool key_before(const JsonMember& member, std::string_view key) noexcept {
    // std::string compares as unsigned bytes (char_traits<char>::compare).
    return std::string_view(member.key) < key;
}

bool member_before(const JsonMember& a, const JsonMember& b) noexcept {
    return std::string_view(a.key) < std::string_view(b.key);
}

// Recursive; strings and keys are written between quotes without escaping, and numbers get their
// suffix, so 5 gives "5u", -3 gives "-3i" and 0.5 gives "0.5d".
void append_debug(const JsonValue& value, std::string& out) {
    switch (value.kind()) {
    case JsonKind::Null: out += "null"; return;
    case JsonKind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case JsonKind::Number:
        switch (value.number_kind()) {
        case NumberKind::Unsigned: out += std::to_string(value.as_u64()) + "u"; return;
        case NumberKind::Signed: out += std::to_string(value.as_i64()) + "i"; return;
        case NumberKind::Double: {
            char text[40];
            std::snprintf(text, sizeof text, "%.17gd", value.as_double());
            out += text;
            return;
        }
        }
        return;
    case JsonKind::String: out += '"' + value.as_string() + '"'; return;
    case JsonKind::Array: {
        out += '[';
        bool first = true;
        for (const JsonValue& item : value.as_array()) {
            if (!first) out += ',';
            first = false;
            append_debug(item, out);
        }
        out += ']';
        return;
    }
    case JsonKind::Object: {
        out += '{';
        bool first = true;
        for (const JsonMember& member : value.as_object()) {
            if (!first) out += ',';
            first = false;
            out += '"' + member.key + "\":";
            append_debug(member.value, out);
        }
        out += '}';
        return;
    }
    }
}

}  // namespace

// For keys ["a","c"]: inserting "d" appends, "b" lands before "c" through lower_bound, and "c"
// replaces the existing value without growing the vector.
void JsonObject::insert(std::string key, JsonValue value) {
    // Decoders of sorted input append: check the back before searching.
    if (members_.empty() || std::string_view(members_.back().key) < std::string_view(key)) {
        members_.push_back(JsonMember{std::move(key), std::move(value)});
        return;
    }
    auto at = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), key_before);
    if (at != members_.end() && at->key == key) {
        at->value = std::move(value);
        return;
    }
    members_.insert(at, JsonMember{std::move(key), std::move(value)});
}

// For [b:1, a:2, b:3] the stable sort gives [a:2, b:1, b:3] and the pass keeps a:2 and b:3; the
// sort is skipped for input already sorted. kept never passes i, so each move reads a member not
// yet overwritten.
JsonObject JsonObject::from_members(std::vector<JsonMember> members) {
    JsonObject object;
    if (!std::is_sorted(members.begin(), members.end(), member_before)) {
        std::stable_sort(members.begin(), members.end(), member_before);
    }
    // Equal keys are now adjacent in input order: keep the last of each run.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
        if (kept != i) members[kept] = std::move(members[i]);
        ++kept;
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
    object.members_ = std::move(members);
    return object;
}

// nullptr when the key is absent.
const JsonValue* JsonObject::find(std::string_view key) const noexcept {
    auto at = std::lower_bound(members_.begin(), members_.end(), key, key_before);
    return at != members_.end() && at->key == key ? &at->value : nullptr;
}

// Both sides are sorted with unique keys, so objects built in different insertion orders still
// compare equal.
bool operator==(const JsonObject& a, const JsonObject& b) { return a.members_ == b.members_; }

// Storing every non-negative integer unsigned makes 5 from an int64 equal under operator== to 5
// from a uint64, since variants of different index never compare equal.
JsonValue JsonValue::from_i64(std::int64_t i) noexcept {
    if (i >= 0) return from_u64(static_cast<std::uint64_t>(i));
    return JsonValue(Storage(std::in_place_type<std::int64_t>, i));
}

JsonValue JsonValue::from_double(double d) noexcept {
    if (!std::isfinite(d)) return JsonValue();
    return JsonValue(Storage(std::in_place_type<double>, d));
}

// The cases follow Storage's order (monostate, bool, uint64, int64, double, string, array,
// object); reordering Storage breaks this switch and number_kind.
JsonKind JsonValue::kind() const noexcept {
    switch (data_.index()) {
    case 0: return JsonKind::Null;
    case 1: return JsonKind::Bool;
    case 2:
    case 3:
    case 4: return JsonKind::Number;
    case 5: return JsonKind::String;
    case 6: return JsonKind::Array;
    default: return JsonKind::Object;
    }
}

// Index 4 is the double; any index outside 2 and 3 also falls to Double, hence the precondition.
NumberKind JsonValue::number_kind() const noexcept {
    switch (data_.index()) {
    case 2: return NumberKind::Unsigned;
    case 3: return NumberKind::Signed;
    default: return NumberKind::Double;
    }
}

std::string debug_string(const JsonValue& value) {
    std::string out;
    append_debug(value, out);
    return out;
}

}  // namespace quelm_serde
