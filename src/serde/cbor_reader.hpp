// CBOR reader over any builder (see value_builder.hpp). libcbor's streaming
// decoder reports one event at a time (a head, a string chunk, a break);
// the items are assembled here on an explicit stack. Its own tree loader
// is not used: it has no nesting limit and frees its tree recursively, so a
// deeply nested input could exhaust the thread's stack.
//
// One data item is read from the start of the input; what follows is left.
// Integers of major types 0 and 1 and the bignum tags 2 and 3 become
// numbers when they fit the 64-bit ranges; floats of every width become
// doubles; null and undefined become null; text strings, arrays and maps of
// definite or indefinite length are kept, map keys must be text. Byte
// strings (definite or indefinite) go to the builder's bytes, bignums
// wider than 64 bits to its big_integer; either may refuse. Refused: any
// other tag, other simple values, text that is not UTF-8, a count the
// input cannot hold, nesting past cbor_max_nesting. fault() says what and
// where.
#pragma once

#include <cbor.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serde/decode_fault.hpp"
#include "serde/serde_format.hpp"
#include "serde/utf8.hpp"
#include "serde/value_builder.hpp"

namespace quelm_serde {

// Most arrays and maps one item may nest.
inline constexpr std::size_t cbor_max_nesting = max_nesting;

template <class Builder>
class CborReader {
public:
    using Value = typename Builder::Value;

    CborReader(std::span<const std::uint8_t> bytes, Builder& builder) noexcept : bytes_(bytes), b_(builder) {}

    // Rethrows what the builder threw.
    std::optional<Value> read() {
        while (!result_) {
            // Simple values other than false, true, null and undefined are
            // reported by libcbor as errors.
            const cbor_decoder_result r =
                cbor_stream_decode(bytes_.data() + at_, bytes_.size() - at_, &callbacks, this);
            // The builder's exception was kept: it cannot unwind through C.
            if (thrown_) std::rethrow_exception(thrown_);
            if (r.status == CBOR_DECODER_NEDATA) fail("unexpected end of input");
            else if (r.status != CBOR_DECODER_FINISHED) fail("invalid data item");
            if (failed_) return std::nullopt;
            at_ += r.read;
        }
        return std::move(result_);
    }

    // Set once read() has refused its input.
    const DecodeFault& fault() const noexcept { return fault_; }

private:
    static constexpr std::uint64_t positive_bignum_tag = 2;
    static constexpr std::uint64_t negative_bignum_tag = 3;
    static constexpr std::uint64_t no_tag = static_cast<std::uint64_t>(-1);
    static constexpr std::size_t indefinite = static_cast<std::size_t>(-1);

    struct Frame {
        // Text and Bytes gather the chunks of an indefinite string.
        enum class Kind { Array, Map, Text, Bytes } kind;
        std::size_t remaining;  // items (or map entries) still due, or `indefinite`
        std::optional<typename Builder::Array> array;
        std::optional<typename Builder::Map> map;
        bool have_key = false;  // a map's key is read and waits for its value
        std::string text;       // a map's waiting key, or an indefinite string's chunks
    };

    // --- events -----------------------------------------------------------

    // The first fault is kept; the event being read is where it lies.
    void fail(const char* what = "invalid data item") noexcept {
        if (failed_) return;
        failed_ = true;
        fault_ = DecodeFault{what, at_};
    }

    template <class Make>
    void value(Make make) {
        if (failed_ || !no_pending_tag() || key_expected()) return fail();
        emit(make());
    }

    void unsigned_value(std::uint64_t n) {
        value([&] { return b_.from_u64(n); });
    }

    void negative(std::uint64_t n) {
        // The value is -1 - n; below the signed range it is a big integer.
        if (n > static_cast<std::uint64_t>(INT64_MAX)) {
            std::uint8_t magnitude[8];
            for (int i = 7; i >= 0; --i, n >>= 8) magnitude[i] = static_cast<std::uint8_t>(n);
            if (failed_ || !no_pending_tag() || key_expected()) return fail();
            return emit_big(true, magnitude);
        }
        value([&] { return b_.from_i64(-1 - static_cast<std::int64_t>(n)); });
    }

    void emit_big(bool negative_value, std::span<const std::uint8_t> magnitude) {
        std::optional<Value> v = b_.big_integer(negative_value, magnitude);
        if (!v) return fail("integer beyond 64 bits");
        emit(std::move(*v));
    }

    void emit_bytes(std::span<const std::uint8_t> data) {
        std::optional<Value> v = b_.bytes(data);
        if (!v) return fail("byte strings are not supported here");
        emit(std::move(*v));
    }

    void text(const std::uint8_t* data, std::size_t size) {
        if (failed_ || !no_pending_tag()) return;
        if (!is_valid_utf8(data, size)) return fail("invalid UTF-8 in a text string");
        const std::string_view chunk(reinterpret_cast<const char*>(data), size);
        if (in_text()) {
            if (stack_.back().kind != Frame::Kind::Text) return fail();
            stack_.back().text += chunk;
            return;
        }
        emit_text(chunk);
    }

    void text_start() {
        if (failed_ || !no_pending_tag() || in_text()) return fail();
        stack_.push_back(Frame{Frame::Kind::Text, indefinite, std::nullopt, std::nullopt, false, {}});
    }

    void bytes_start() {
        if (failed_ || !no_pending_tag() || in_text()) return fail();
        if (key_expected()) return fail("map key is not text");
        stack_.push_back(Frame{Frame::Kind::Bytes, indefinite, std::nullopt, std::nullopt, false, {}});
    }

    // A byte string on its own, a chunk of an indefinite one, or the
    // payload of a bignum tag.
    void bytes(const std::uint8_t* data, std::size_t size) {
        if (failed_) return;
        const std::uint64_t tag = pending_tag_;
        pending_tag_ = no_tag;
        if (tag == no_tag) {
            if (in_text()) {
                if (stack_.back().kind != Frame::Kind::Bytes) return fail();
                stack_.back().text.append(reinterpret_cast<const char*>(data), size);
                return;
            }
            if (key_expected()) return fail("map key is not text");
            return emit_bytes({data, size});
        }
        while (size > 0 && *data == 0) {
            ++data;
            --size;
        }
        if (size > 8) return emit_big(tag == negative_bignum_tag, {data, size});
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < size; ++i) n = (n << 8) | data[i];
        if (tag == positive_bignum_tag) return unsigned_value(n);
        negative(n);
    }

    void tag(std::uint64_t t) {
        if (failed_ || !no_pending_tag() || in_text() || key_expected()) return fail();
        if (t != positive_bignum_tag && t != negative_bignum_tag) return fail("unsupported tag");
        pending_tag_ = t;
    }

    void container_start(typename Frame::Kind kind, std::size_t count) {
        if (failed_ || !no_pending_tag() || in_text() || key_expected()) return fail();
        if (open_containers() == cbor_max_nesting) return fail("nesting too deep");
        // Each item takes at least one byte: a count the input cannot hold
        // is refused before anything is made for it.
        if (count != indefinite && count > bytes_.size()) return fail();
        const std::size_t expected = count == indefinite ? unknown_count : count;
        Frame frame{kind, count, std::nullopt, std::nullopt, false, {}};
        if (kind == Frame::Kind::Array) frame.array.emplace(b_.begin_array(expected));
        else frame.map.emplace(b_.begin_map(expected));
        stack_.push_back(std::move(frame));
        if (count == 0) close_top();
    }

    void indefinite_break() {
        if (failed_ || !no_pending_tag()) return;
        if (stack_.empty() || stack_.back().remaining != indefinite || stack_.back().have_key) return fail();
        close_top();
    }

    // --- assembly -----------------------------------------------------------

    // A tag must be followed by its byte string; anything else fails.
    bool no_pending_tag() {
        if (pending_tag_ == no_tag) return true;
        fail();
        return false;
    }

    // Inside an indefinite string only its chunks and the break belong.
    bool in_text() const noexcept {
        return !stack_.empty() && (stack_.back().kind == Frame::Kind::Text || stack_.back().kind == Frame::Kind::Bytes);
    }

    // A map waits for a key, and only text can be one.
    bool key_expected() const noexcept {
        return !stack_.empty() && stack_.back().kind == Frame::Kind::Map && !stack_.back().have_key;
    }

    std::size_t open_containers() const noexcept {
        return static_cast<std::size_t>(std::count_if(stack_.begin(), stack_.end(),
                                                      [](const Frame& f) {
                                                          return f.kind == Frame::Kind::Array ||
                                                                 f.kind == Frame::Kind::Map;
                                                      }));
    }

    void close_top() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        switch (frame.kind) {
        case Frame::Kind::Array: return emit(b_.finish_array(std::move(*frame.array)));
        case Frame::Kind::Map: return emit(b_.finish_map(std::move(*frame.map)));
        case Frame::Kind::Text: return emit_text(frame.text);
        case Frame::Kind::Bytes:
            return emit_bytes({reinterpret_cast<const std::uint8_t*>(frame.text.data()), frame.text.size()});
        }
    }

    void emit_text(std::string_view text) {
        if (key_expected()) {
            Frame& top = stack_.back();
            top.text.assign(text);
            top.have_key = true;
            return;
        }
        emit(b_.string(text));
    }

    void emit(Value v) {
        if (stack_.empty()) {
            result_ = std::move(v);
            return;
        }
        Frame& top = stack_.back();
        switch (top.kind) {
        case Frame::Kind::Text:
        case Frame::Kind::Bytes: return fail();  // only chunks belong here
        case Frame::Kind::Array: b_.push(*top.array, std::move(v)); break;
        case Frame::Kind::Map:
            b_.put(*top.map, top.text, std::move(v));
            top.have_key = false;
            break;
        }
        if (top.remaining != indefinite && --top.remaining == 0) close_top();
    }

    // --- libcbor callbacks --------------------------------------------------

    template <auto Event, class... Args>
    static void on(void* context, Args... args) noexcept {
        auto& self = *static_cast<CborReader*>(context);
        if (self.thrown_) return;
        try {
            (self.*Event)(args...);
        } catch (...) {
            self.thrown_ = std::current_exception();
            self.failed_ = true;
        }
    }
    template <auto Event, class T>
    static void on_number(void* context, T v) noexcept {
        on<Event, std::uint64_t>(context, static_cast<std::uint64_t>(v));
    }
    static void on_float(void* context, float v) noexcept { on_double(context, v); }
    static void on_double(void* context, double v) noexcept {
        auto& self = *static_cast<CborReader*>(context);
        on<&CborReader::template value<DoubleMaker>, DoubleMaker>(context, DoubleMaker{&self.b_, v});
    }
    static void on_null(void* context) noexcept {
        auto& self = *static_cast<CborReader*>(context);
        on<&CborReader::template value<NullMaker>, NullMaker>(context, NullMaker{&self.b_});
    }
    static void on_bool(void* context, bool v) noexcept {
        auto& self = *static_cast<CborReader*>(context);
        on<&CborReader::template value<BoolMaker>, BoolMaker>(context, BoolMaker{&self.b_, v});
    }

    struct DoubleMaker {
        Builder* b;
        double v;
        Value operator()() const { return b->from_double(v); }
    };
    struct NullMaker {
        Builder* b;
        Value operator()() const { return b->null(); }
    };
    struct BoolMaker {
        Builder* b;
        bool v;
        Value operator()() const { return b->boolean(v); }
    };

    void array_start(std::size_t n) { container_start(Frame::Kind::Array, n); }
    void indefinite_array_start() { container_start(Frame::Kind::Array, indefinite); }
    void map_start(std::size_t n) { container_start(Frame::Kind::Map, n); }
    void indefinite_map_start() { container_start(Frame::Kind::Map, indefinite); }

    static constexpr cbor_callbacks callbacks = {
        .uint8 = on_number<&CborReader::unsigned_value, std::uint8_t>,
        .uint16 = on_number<&CborReader::unsigned_value, std::uint16_t>,
        .uint32 = on_number<&CborReader::unsigned_value, std::uint32_t>,
        .uint64 = on_number<&CborReader::unsigned_value, std::uint64_t>,
        .negint64 = on_number<&CborReader::negative, std::uint64_t>,
        .negint32 = on_number<&CborReader::negative, std::uint32_t>,
        .negint16 = on_number<&CborReader::negative, std::uint16_t>,
        .negint8 = on_number<&CborReader::negative, std::uint8_t>,
        .byte_string_start = on<&CborReader::bytes_start>,
        .byte_string = on<&CborReader::bytes, cbor_data, std::size_t>,
        .string = on<&CborReader::text, cbor_data, std::size_t>,
        .string_start = on<&CborReader::text_start>,
        .indef_array_start = on<&CborReader::indefinite_array_start>,
        .array_start = on<&CborReader::array_start, std::size_t>,
        .indef_map_start = on<&CborReader::indefinite_map_start>,
        .map_start = on<&CborReader::map_start, std::size_t>,
        .tag = on<&CborReader::tag, std::uint64_t>,
        .float2 = on_float,
        .float4 = on_float,
        .float8 = on_double,
        .undefined = on_null,
        .null = on_null,
        .boolean = on_bool,
        .indef_break = on<&CborReader::indefinite_break>,
    };

    std::span<const std::uint8_t> bytes_;
    Builder& b_;
    std::vector<Frame> stack_;
    std::uint64_t pending_tag_ = no_tag;
    std::optional<Value> result_;
    std::exception_ptr thrown_;
    std::size_t at_ = 0;  // where the event being read starts
    DecodeFault fault_;
    bool failed_ = false;
};

}  // namespace quelm_serde
