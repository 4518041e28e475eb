// libFuzzer target: any bytes as CBOR. Every tree the reader builds has a
// MessagePack form that reads back as the same tree.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/serde_check.hpp"
#include "serde/cbor_decoder.hpp"
#include "serde/msgpack_decoder.hpp"
#include "serde/serde_engine.hpp"

using quelm_fuzz::require;
using quelm_fuzz::require_same;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quelm_serde::SerdeEngine engine;
    const std::optional<quelm_serde::JsonValue> first = quelm_serde::decode_cbor({data, size});
    if (!first) return 0;
    const quelm_serde::PooledBuffer written = engine.serialize_msgpack(*first);
    const std::optional<quelm_serde::JsonValue> again = quelm_serde::decode_msgpack(written.view());
    require(again.has_value(), "MessagePack written from a CBOR tree is refused");
    require_same(*first, *again, "CBOR tree through MessagePack");
    return 0;
}
