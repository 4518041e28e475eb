// Why a JSON text was refused, and where: for messages to people. The
// decoder (simdjson) says only that a text is refused; this scanner, run
// after a refusal, walks the text by the same grammar to name the first
// fault and its line and column.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "serde/decode_fault.hpp"

namespace quelm_serde {

// "<what> at line L column C" (both 1-based; columns count characters).
// For a text the scanner finds no fault in, it says the text was refused
// and points at its start.
std::string describe_json_fault(std::span<const std::uint8_t> bytes);

// The same fault with its byte offset instead of line and column.
DecodeFault locate_json_fault(std::span<const std::uint8_t> bytes);

}  // namespace quelm_serde
