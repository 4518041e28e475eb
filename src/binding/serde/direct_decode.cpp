#include "binding/serde/direct_decode.hpp"

#include <optional>

#include "binding/module_state.hpp"
#include "binding/serde/decode_scratch.hpp"
#include "binding/serde/python_builder.hpp"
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

DirectDecode finish(std::optional<PyRef> value, PyRef& out) {
    if (!value) return DirectDecode::Refused;
    out = std::move(*value);
    return DirectDecode::Done;
}

}  // namespace

DirectDecode json_to_python(std::span<const std::uint8_t> bytes, PyRef& out) {
    SerdeState& st = module_state().serde;
    ScratchLease lease(*st.decode_scratch);
    quelm_serde::JsonDom dom;
    if (!dom.parse(bytes, lease.get().parser)) return DirectDecode::Undecided;
    PythonBuilder builder(st.keys, lease.get().builder);
    return finish(quelm_serde::read_json_dom(dom.root(), builder), out);
}

DirectDecode msgpack_to_python(std::span<const std::uint8_t> bytes, PyRef& out) {
    SerdeState& st = module_state().serde;
    ScratchLease lease(*st.decode_scratch);
    PythonBuilder builder(st.keys, lease.get().builder);
    return finish(quelm_serde::MsgpackReader<PythonBuilder>(bytes, builder).read(), out);
}

DirectDecode cbor_to_python(std::span<const std::uint8_t> bytes, PyRef& out) {
    SerdeState& st = module_state().serde;
    ScratchLease lease(*st.decode_scratch);
    PythonBuilder builder(st.keys, lease.get().builder);
    return finish(quelm_serde::CborReader<PythonBuilder>(bytes, builder).read(), out);
}

}  // namespace quelm_binding
