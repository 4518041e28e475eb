// The four priority words callers pass as text.
#pragma once

#include <cstdint>
#include <string_view>

namespace quelm_binding {

// "low", "normal", "high", "critical" in any case -> 0..3. Anything else
// raises RuntimeError "Invalid priority '<text as given>'. Use: low,
// normal, high, critical" (throws PythonError).
std::uint8_t priority_from_text(std::string_view text);

}  // namespace quelm_binding
