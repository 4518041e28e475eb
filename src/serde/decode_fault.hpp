// Why a reader refused its input, and where: for messages to people. The
// offset is the byte at which the refused item (or the cut) starts.
#pragma once

#include <cstddef>

namespace quelm_serde {

struct DecodeFault {
    const char* what = "invalid input";
    std::size_t at = 0;
};

}  // namespace quelm_serde
