// The most threads the system lets exist at once, read from the kernel.
// Asking for more workers than this can only fail, after much memory has
// been set aside for them, so pools refuse such counts up front.
#pragma once

#include <cstddef>
#include <fstream>
#include <limits>

namespace quelm_base {

inline std::size_t system_thread_limit() {
    std::ifstream file("/proc/sys/kernel/threads-max");
    std::size_t limit = 0;
    if (file >> limit && limit > 0) return limit;
    return std::numeric_limits<std::size_t>::max();
}

}  // namespace quelm_base
