// SerdeFormat: the byte formats the serialization core reads and writes.
#pragma once

#include <cstdint>

namespace quelm_serde {

// Json comes first: it is the fallback wherever a format must be chosen.
enum class SerdeFormat : std::uint8_t { Json, MsgPack, Cbor, Protobuf };

}  // namespace quelm_serde
