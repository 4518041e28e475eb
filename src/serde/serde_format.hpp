// SerdeFormat: the byte formats the serialization core reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quelm_serde {

// Json comes first: it is the fallback wherever a format must be chosen.
enum class SerdeFormat : std::uint8_t { Json, MsgPack, Cbor, Protobuf };

// Most arrays and maps one value may nest, in every format and both ways:
// the object walk refuses deeper values, so whatever it writes the
// decoders read back.
inline constexpr std::size_t max_nesting = 1024;

// The format a lower-cased name or media type selects, by containment, so
// blanks and parameters around it do not matter: "json" wins over every
// other word, then "msgpack"/"messagepack", "cbor", "proto". Any other text
// selects Json.
constexpr SerdeFormat format_from_lowered_name(std::string_view name) noexcept {
    if (name.find("json") != std::string_view::npos) return SerdeFormat::Json;
    if (name.find("msgpack") != std::string_view::npos || name.find("messagepack") != std::string_view::npos) {
        return SerdeFormat::MsgPack;
    }
    if (name.find("cbor") != std::string_view::npos) return SerdeFormat::Cbor;
    // "protobuf" and "application/x-protobuf" contain it too.
    if (name.find("proto") != std::string_view::npos) return SerdeFormat::Protobuf;
    return SerdeFormat::Json;
}

}  // namespace quelm_serde
