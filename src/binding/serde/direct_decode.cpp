#include "binding/serde/direct_decode.hpp"

#include <optional>

#include "binding/module_state.hpp"
#include "binding/serde/decode_scratch.hpp"
#include "binding/serde/python_builder.hpp"
#include "serde/json_decoder.hpp"
#include "serde/json_diagnostics.hpp"
#include "serde/json_dom.hpp"
#include "serde/json_dom_reader.hpp"
#include "serde/cbor_reader.hpp"
#include "serde/msgpack_reader.hpp"

namespace quelm_binding {

namespace {

// The kept scratch serves one decode at a time. Building objects could,
// in principle, run Python code that decodes again on this thread: such a
// nested decode gets scratch of its own.
class ScratchLease {
public:
    explicit ScratchLease(DecodeScratch& kept) : scratch_(kept.busy ? own_.emplace() : kept) { scratch_.busy = true; }
    ~ScratchLease() { scratch_.busy = false; }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    DecodeScratch& get() noexcept { return scratch_; }

private:
    std::optional<DecodeScratch> own_;
    DecodeScratch& scratch_;
};

template <class Reader>
DirectDecode finish(Reader& reader) {
    DirectDecode out;
    if (std::optional<PyRef> value = reader.read()) out.value = std::move(*value);
    else out.fault = reader.fault();
    return out;
}

// PythonBuilder with the integers beyond 64 bits put back: the document
// holds a placeholder number for each, and numbers are handed over in the
// text's order, so the n-th number met is the n-th of the rewritten text.
class WideIntegerBuilder : public PythonBuilder {
public:
    WideIntegerBuilder(KeyCache& keys, Scratch& scratch, const quelm_serde::WideNumbers& wide) noexcept
        : PythonBuilder(keys, scratch), wide_(wide) {}

    Value from_u64(std::uint64_t u) { return wide_or([&] { return PythonBuilder::from_u64(u); }); }
    Value from_i64(std::int64_t i) { return wide_or([&] { return PythonBuilder::from_i64(i); }); }
    Value from_double(double d) { return wide_or([&] { return PythonBuilder::from_double(d); }); }

private:
    template <class Make>
    Value wide_or(Make make) {
        const std::size_t index = numbers_++;
        if (next_ < wide_.integers.size() && wide_.integers[next_].first == index) {
            return PyRef::check(PyLong_FromString(wide_.integers[next_++].second.c_str(), nullptr, 10));
        }
        return make();
    }

    const quelm_serde::WideNumbers& wide_;
    std::size_t numbers_ = 0;
    std::size_t next_ = 0;
};

DirectDecode json_refused(std::span<const std::uint8_t> bytes) {
    DirectDecode out;
    out.fault = quelm_serde::locate_json_fault(bytes);
    return out;
}

}  // namespace

DirectDecode json_to_python(std::span<const std::uint8_t> bytes) {
    SerdeState& st = module_state().serde;
    ScratchLease lease(*st.decode_scratch);
    {
        quelm_serde::JsonDom dom;
        if (dom.parse(bytes, lease.get().parser)) {
            PythonBuilder builder(st.keys, lease.get().builder);
            DirectDecode out;
            if (std::optional<PyRef> value = quelm_serde::read_json_dom(dom.root(), builder)) {
                out.value = std::move(*value);
                return out;
            }
            return json_refused(bytes);
        }
    }
    // Refused by the document parser: perhaps only for numbers it cannot
    // hold. Those are rewritten and the text parsed again.
    const quelm_serde::WideNumbers wide = quelm_serde::rewrite_wide_numbers(bytes);
    quelm_serde::JsonDom dom;
    const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(wide.text.data()), wide.text.size());
    if (!wide.changed || !dom.parse(text, lease.get().parser)) return json_refused(bytes);
    WideIntegerBuilder builder(st.keys, lease.get().builder, wide);
    DirectDecode out;
    if (std::optional<PyRef> value = quelm_serde::read_json_dom(dom.root(), builder)) {
        out.value = std::move(*value);
        return out;
    }
    return json_refused(bytes);
}

DirectDecode msgpack_to_python(std::span<const std::uint8_t> bytes) {
    SerdeState& st = module_state().serde;
    ScratchLease lease(*st.decode_scratch);
    PythonBuilder builder(st.keys, lease.get().builder);
    quelm_serde::MsgpackReader<PythonBuilder> reader(bytes, builder);
    return finish(reader);
}

DirectDecode cbor_to_python(std::span<const std::uint8_t> bytes) {
    SerdeState& st = module_state().serde;
    ScratchLease lease(*st.decode_scratch);
    PythonBuilder builder(st.keys, lease.get().builder);
    quelm_serde::CborReader<PythonBuilder> reader(bytes, builder);
    return finish(reader);
}

}  // namespace quelm_binding
