// libcbor's streaming decoder reports one event at a time (a head, a string
// chunk, a break); the tree is assembled here on an explicit stack. Its
// own tree loader is not used: it has no nesting limit and frees its tree
// recursively, so a deeply nested input could exhaust the thread's stack.
#include "serde/cbor_decoder.hpp"

#include <cbor.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "serde/utf8.hpp"

namespace quelm_serde {

namespace {

constexpr std::uint64_t positive_bignum_tag = 2;
constexpr std::uint64_t negative_bignum_tag = 3;
constexpr std::size_t indefinite = static_cast<std::size_t>(-1);

struct Frame {
    enum class Kind { Array, Map, Text } kind;
    std::size_t remaining;  // items (or map entries) still due, or `indefinite`
    JsonArray items;
    std::vector<JsonMember> members;
    bool have_key = false;  // a map's key is read and waits for its value
    std::string text;       // an indefinite text string's chunks so far
};

class CborBuilder {
public:
    explicit CborBuilder(std::size_t input_size) : input_size_(input_size) {}

    bool failed() const noexcept { return failed_; }
    bool done() const noexcept { return done_; }
    JsonValue take() { return std::move(result_); }

    void fail() noexcept { failed_ = true; }

    void value(JsonValue v) {
        if (failed_ || !no_pending_tag()) return;
        emit(std::move(v));
    }

    void negative(std::uint64_t n) {
        // The value is -1 - n; below the signed range it cannot be held.
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return fail();
        value(JsonValue::from_i64(-1 - static_cast<std::int64_t>(n)));
    }

    void text(const std::uint8_t* data, std::size_t size) {
        if (failed_ || !no_pending_tag()) return;
        if (!is_valid_utf8(data, size)) return fail();
        std::string chunk(reinterpret_cast<const char*>(data), size);
        if (!stack_.empty() && stack_.back().kind == Frame::Kind::Text) {
            stack_.back().text += chunk;
            return;
        }
        emit(JsonValue::string(std::move(chunk)));
    }

    void text_start() {
        if (failed_ || !no_pending_tag() || in_text()) return fail();
        stack_.push_back(Frame{Frame::Kind::Text, indefinite, {}, {}, false, {}});
    }

    // A byte string is only the payload of a bignum tag.
    void bytes(const std::uint8_t* data, std::size_t size) {
        if (failed_) return;
        const std::uint64_t tag = pending_tag_;
        pending_tag_ = no_tag;
        if (tag != positive_bignum_tag && tag != negative_bignum_tag) return fail();
        while (size > 0 && *data == 0) {
            ++data;
            --size;
        }
        if (size > 8) return fail();
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < size; ++i) n = (n << 8) | data[i];
        if (tag == positive_bignum_tag) return value(JsonValue::from_u64(n));
        negative(n);
    }

    void tag(std::uint64_t t) {
        if (failed_ || !no_pending_tag() || in_text()) return fail();
        if (t != positive_bignum_tag && t != negative_bignum_tag) return fail();
        pending_tag_ = t;
    }

    void container_start(Frame::Kind kind, std::size_t count) {
        if (failed_ || !no_pending_tag() || in_text()) return fail();
        if (open_containers() == cbor_max_nesting) return fail();
        if (count == 0) {
            emit(kind == Frame::Kind::Array ? JsonValue::array() : JsonValue::object());
            return;
        }
        Frame frame{kind, count, {}, {}, false, {}};
        // Each item takes at least one byte: a claimed count beyond the
        // input reserves no more than the input could hold.
        const std::size_t reserve = count == indefinite ? 0 : std::min(count, input_size_);
        if (kind == Frame::Kind::Array) frame.items.reserve(reserve);
        else frame.members.reserve(reserve);
        stack_.push_back(std::move(frame));
    }

    void indefinite_break() {
        if (failed_ || !no_pending_tag()) return;
        if (stack_.empty() || stack_.back().remaining != indefinite || stack_.back().have_key) return fail();
        close_top();
    }

private:
    static constexpr std::uint64_t no_tag = static_cast<std::uint64_t>(-1);

    // A tag must be followed by its byte string; anything else fails.
    bool no_pending_tag() {
        if (pending_tag_ == no_tag) return true;
        fail();
        return false;
    }

    // Inside an indefinite text string only its chunks and the break belong.
    bool in_text() const noexcept { return !stack_.empty() && stack_.back().kind == Frame::Kind::Text; }

    std::size_t open_containers() const noexcept {
        return static_cast<std::size_t>(std::count_if(stack_.begin(), stack_.end(),
                                                      [](const Frame& f) { return f.kind != Frame::Kind::Text; }));
    }

    void close_top() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        switch (frame.kind) {
        case Frame::Kind::Array: emit(JsonValue::array(std::move(frame.items))); return;
        case Frame::Kind::Map: emit(JsonValue::object(JsonObject::from_members(std::move(frame.members)))); return;
        case Frame::Kind::Text: emit(JsonValue::string(std::move(frame.text))); return;
        }
    }

    void emit(JsonValue v) {
        if (stack_.empty()) {
            result_ = std::move(v);
            done_ = true;
            return;
        }
        Frame& top = stack_.back();
        switch (top.kind) {
        case Frame::Kind::Text: return fail();  // only text chunks belong here
        case Frame::Kind::Array: top.items.push_back(std::move(v)); break;
        case Frame::Kind::Map:
            if (!top.have_key) {
                if (v.kind() != JsonKind::String) return fail();
                top.members.push_back(JsonMember{v.as_string(), JsonValue()});
                top.have_key = true;
                return;
            }
            top.members.back().value = std::move(v);
            top.have_key = false;
            break;
        }
        if (top.remaining != indefinite && --top.remaining == 0) close_top();
    }

    std::size_t input_size_;
    std::vector<Frame> stack_;
    std::uint64_t pending_tag_ = no_tag;
    JsonValue result_;
    bool failed_ = false;
    bool done_ = false;
};

CborBuilder& builder(void* context) { return *static_cast<CborBuilder*>(context); }

void on_u8(void* c, std::uint8_t v) { builder(c).value(JsonValue::from_u64(v)); }
void on_u16(void* c, std::uint16_t v) { builder(c).value(JsonValue::from_u64(v)); }
void on_u32(void* c, std::uint32_t v) { builder(c).value(JsonValue::from_u64(v)); }
void on_u64(void* c, std::uint64_t v) { builder(c).value(JsonValue::from_u64(v)); }
void on_neg8(void* c, std::uint8_t v) { builder(c).negative(v); }
void on_neg16(void* c, std::uint16_t v) { builder(c).negative(v); }
void on_neg32(void* c, std::uint32_t v) { builder(c).negative(v); }
void on_neg64(void* c, std::uint64_t v) { builder(c).negative(v); }
void on_bytes(void* c, cbor_data data, std::size_t size) { builder(c).bytes(data, size); }
void on_fail(void* c) { builder(c).fail(); }
void on_text(void* c, cbor_data data, std::size_t size) { builder(c).text(data, size); }
void on_text_start(void* c) { builder(c).text_start(); }
void on_array(void* c, std::size_t n) { builder(c).container_start(Frame::Kind::Array, n); }
void on_indef_array(void* c) { builder(c).container_start(Frame::Kind::Array, indefinite); }
void on_map(void* c, std::size_t n) { builder(c).container_start(Frame::Kind::Map, n); }
void on_indef_map(void* c) { builder(c).container_start(Frame::Kind::Map, indefinite); }
void on_tag(void* c, std::uint64_t t) { builder(c).tag(t); }
void on_float(void* c, float v) { builder(c).value(JsonValue::from_double(v)); }
void on_double(void* c, double v) { builder(c).value(JsonValue::from_double(v)); }
void on_null(void* c) { builder(c).value(JsonValue::null()); }
void on_bool(void* c, bool v) { builder(c).value(JsonValue::boolean(v)); }
void on_break(void* c) { builder(c).indefinite_break(); }

constexpr cbor_callbacks callbacks = {
    .uint8 = on_u8,
    .uint16 = on_u16,
    .uint32 = on_u32,
    .uint64 = on_u64,
    .negint64 = on_neg64,
    .negint32 = on_neg32,
    .negint16 = on_neg16,
    .negint8 = on_neg8,
    .byte_string_start = on_fail,  // an indefinite byte string is never a bignum here
    .byte_string = on_bytes,
    .string = on_text,
    .string_start = on_text_start,
    .indef_array_start = on_indef_array,
    .array_start = on_array,
    .indef_map_start = on_indef_map,
    .map_start = on_map,
    .tag = on_tag,
    .float2 = on_float,
    .float4 = on_float,
    .float8 = on_double,
    .undefined = on_null,
    .null = on_null,
    .boolean = on_bool,
    .indef_break = on_break,
};

}  // namespace

std::optional<JsonValue> decode_cbor(std::span<const std::uint8_t> bytes) {
    CborBuilder builder(bytes.size());
    std::size_t at = 0;
    while (!builder.done()) {
        // Simple values other than false, true, null and undefined are
        // reported by libcbor as errors.
        const cbor_decoder_result result =
            cbor_stream_decode(bytes.data() + at, bytes.size() - at, &callbacks, &builder);
        if (result.status != CBOR_DECODER_FINISHED || builder.failed()) return std::nullopt;
        at += result.read;
    }
    return builder.take();
}

}  // namespace quelm_serde
