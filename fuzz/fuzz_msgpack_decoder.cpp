// libFuzzer target: any bytes as MessagePack. A value that decodes, written
// back and read again, gives the same tree, and writing that tree again gives
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fuzz/serde_check.hpp"
#include "serde/msgpack_decoder.hpp"
#include "serde/serde_engine.hpp"

using quelm_fuzz::require;
using quelm_fuzz::require_same;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quelm_serde::SerdeEngine engine;
    const std::optional<quelm_serde::JsonValue> first = quelm_serde::decode_msgpack({data, size});
    if (!first) return 0;
    const quelm_serde::PooledBuffer written = engine.serialize_msgpack(*first);
    const std::optional<quelm_serde::JsonValue> again = quelm_serde::decode_msgpack(written.view());
    require(again.has_value(), "written MessagePack is refused");
    require_same(*first, *again, "MessagePack round trip");
    const quelm_serde::PooledBuffer written_again = engine.serialize_msgpack(*again);
    require(written.bytes() == written_again.bytes(), "the same tree written twice differs");
    return 0;
}
