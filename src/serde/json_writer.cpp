#include "serde/json_writer.hpp"

#include <array>

namespace quelm_serde {

namespace {

// 0: written as it is; 'u': \u00XX; otherwise the letter after the backslash.
constexpr std::array<char, 256> escape_table = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

}  // namespace

void append_json_string(ByteVector& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::uint8_t* const end = p + s.size();
    while (p < end) {
        // Copy the longest run that needs no escape in one go.
        const std::uint8_t* run = p;
        while (run < end && escape_table[*run] == 0) ++run;
        out.insert(out.end(), p, run);
        if (run == end) break;
        const char e = escape_table[*run];
        if (e == 'u') {
            const std::uint8_t seq[6] = {'\\', 'u', '0', '0', static_cast<std::uint8_t>(hex[*run >> 4]),
                                         static_cast<std::uint8_t>(hex[*run & 0xf])};
            out.insert(out.end(), seq, seq + 6);
        } else {
            const std::uint8_t seq[2] = {'\\', static_cast<std::uint8_t>(e)};
            out.insert(out.end(), seq, seq + 2);
        }
        p = run + 1;
    }
    out.push_back('"');
}

void JsonWriter::byte_string(std::span<const std::uint8_t> bytes) {
    begin_array(bytes.size());
    for (std::uint8_t b : bytes) unsigned_integer(b);
    end_array();
}

}  // namespace quelm_serde
