// libFuzzer target: any bytes as the body of a chunked request. Whatever
// the parser accepts, a plain reading of the chunked coding must accept too,
// with the same body and ending at the same byte: the decoder may not find
// a body end, or body bytes, that a server in front of it would not.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/parse_run.hpp"

namespace {

constexpr std::string_view head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr std::uint64_t body_limit = 1 << 20;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

struct Decoded {
    std::string body;
    std::size_t used = 0;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one CRLF-ended line holding neither CR nor LF; npos-free result.
std::optional<std::string_view> line_at(std::string_view in, std::size_t& pos) {
    const auto end = in.find("\r\n", pos);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = in.substr(pos, end - pos);
    if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    pos = end + 2;
    return line;
}

// chunk-size [ext] CRLF data CRLF ... 0 [ext] CRLF *(trailer CRLF) CRLF,
// with any extension and trailer text (more lenient than the parser).
std::optional<Decoded> plain_chunked(std::string_view in) {
    Decoded out;
    std::size_t pos = 0;
    for (;;) {
        const auto line = line_at(in, pos);
        if (!line) return std::nullopt;
        std::uint64_t size = 0;
        std::size_t digits = 0;
        for (; digits < line->size() && hex_value((*line)[digits]) >= 0; ++digits) {
            if (size > (UINT64_MAX >> 4)) return std::nullopt;
            size = size * 16 + static_cast<std::uint64_t>(hex_value((*line)[digits]));
        }
        if (digits == 0) return std::nullopt;
        if (size == 0) break;
        if (in.size() - pos < size || in.size() - pos - size < 2) return std::nullopt;
        out.body.append(in.substr(pos, size));
        pos += size;
        if (in.substr(pos, 2) != "\r\n") return std::nullopt;
        pos += 2;
    }
    for (;;) {
        const auto trailer = line_at(in, pos);
        if (!trailer) return std::nullopt;
        if (trailer->empty()) break;
    }
    out.used = pos;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(head);
    input.append(reinterpret_cast<const char*>(data), size);
    const std::string_view body_bytes = std::string_view(input).substr(head.size());
    const auto plain = plain_chunked(body_bytes);
    for (const std::size_t step : {input.size(), std::size_t(1 + size % 7)}) {
        const quelm_fuzz::ParseRun run = quelm_fuzz::parse(input, step, body_limit);
        require(run.head.has_value() && run.head->chunked());
        require(run.head_used == head.size());
        require(run.body.size() <= size);
        if (!run.done) continue;
        require(plain.has_value());
        require(run.body == plain->body);
        require(run.body_used == plain->used);
    }
    return 0;
}
