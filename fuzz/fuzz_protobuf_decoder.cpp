// libFuzzer target: any bytes as a google.protobuf.Value message. A tree
// that decodes is written as a message again (never refused for its size
// here) and reads back as the same tree.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/serde_check.hpp"
#include "serde/serde_engine.hpp"

using quelm_fuzz::require;
using quelm_fuzz::require_same;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quelm_serde::SerdeEngine engine;
    const std::optional<quelm_serde::JsonValue> first = engine.deserialize_protobuf({data, size});
    if (!first) return 0;
    const quelm_serde::PooledBuffer written = engine.serialize_protobuf(*first);
    // Every tree, null included, has a kind to write.
    require(written.size() > 0, "a tree written as no message");
    const std::optional<quelm_serde::JsonValue> again = engine.deserialize_protobuf(written.view());
    require(again.has_value(), "a written message is refused");
    require_same(*first, *again, "Protocol Buffers round trip");
    return 0;
}
