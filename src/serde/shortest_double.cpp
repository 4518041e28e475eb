#include "serde/shortest_double.hpp"

#include <charconv>
#include <cstring>

namespace quelm_serde {

std::size_t write_shortest_double(double d, char* out) noexcept {
    // The standard library's shortest round-trip conversion gives the
    // digits; only their layout is ours. Scientific form: "d[.ddd]e±xx".
    char sci[shortest_double_max_chars];
    const std::to_chars_result r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const char* p = sci;
    char* o = out;
    if (*p == '-') *o++ = *p++;

    char digits[20];
    int length = 0;
    while (*p != 'e') {
        if (*p != '.') digits[length++] = *p;
        ++p;
    }
    ++p;  // 'e'
    int exponent = 0;
    std::from_chars(*p == '+' ? p + 1 : p, r.ptr, exponent);
    // The value is 0.digits × 10^point.
    const int point = exponent + 1;

    if (length <= point && point <= 16) {
        // 1234e7 -> 12340000000.0
        std::memcpy(o, digits, static_cast<std::size_t>(length));
        o += length;
        std::memset(o, '0', static_cast<std::size_t>(point - length));
        o += point - length;
        *o++ = '.';
        *o++ = '0';
    } else if (0 < point && point <= 16) {
        // 1234e-2 -> 12.34
        std::memcpy(o, digits, static_cast<std::size_t>(point));
        o += point;
        *o++ = '.';
        std::memcpy(o, digits + point, static_cast<std::size_t>(length - point));
        o += length - point;
    } else if (-5 < point && point <= 0) {
        // 1234e-6 -> 0.001234
        *o++ = '0';
        *o++ = '.';
        std::memset(o, '0', static_cast<std::size_t>(-point));
        o += -point;
        std::memcpy(o, digits, static_cast<std::size_t>(length));
        o += length;
    } else {
        // 1e30, 1.234e33, 1e-7
        *o++ = digits[0];
        if (length > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, static_cast<std::size_t>(length - 1));
            o += length - 1;
        }
        *o++ = 'e';
        o = std::to_chars(o, out + shortest_double_max_chars, point - 1).ptr;
    }
    return static_cast<std::size_t>(o - out);
}

}  // namespace quelm_serde
