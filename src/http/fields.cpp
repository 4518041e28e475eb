/*
 * Checks header syntax one byte at a time: field names against a token table, values against
 * control bytes, comma-separated lists one element at a time, Content-Length as plain digits and
 * Host values against a second table. Every helper reads only the views it is given and allocates
 * nothing. The list helpers split on each comma and trim blanks from each element before comparing
 * it.
 */
#include "http/fields.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/ascii.hpp"

namespace quelm_http {

namespace {

// RFC 9110 token characters, as a table: header names are checked on every
// response, one byte at a time.
constexpr std::array<bool, 256> tchar_table = [] {
    // Value-initialized, so any byte not set below, including every byte from 0x80 up, is not a
    // token character.
    std::array<bool, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
    return table;
}();

// Space through tilde plus tab pass; DEL and every byte from 0x80 up fail, unlike the looser
// header-value check.
bool visible_ascii(std::string_view value) noexcept {
    for (unsigned char c : value) {
        if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
    }
    return true;
}

}  // namespace

bool is_token(std::string_view text) noexcept {
    // A field name needs at least one character, so an empty name fails.
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!tchar_table[c]) return false;
    }
    return true;
}

// CR and LF among the refused bytes: they would let a value inject headers.
bool is_valid_header_value(std::string_view value) noexcept {
    for (unsigned char c : value) {
        // Bytes from 0x80 up pass as obs-text; only DEL and controls other than tab are refused.
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

bool list_contains(std::string_view list, std::string_view token) noexcept {
    while (!list.empty()) {
        const auto comma = list.find(',');
        // An element is the text up to the next comma, trimmed, so "keep-alive, Upgrade" holds
        // "upgrade" through its second element.
        if (quelm_base::iequals(quelm_base::trim_blanks(list.substr(0, comma)), token)) return true;
        // The last element has no comma after it, so the walk stops once that element has been
        // compared.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::string_view last_list_element(std::string_view list) noexcept {
    while (!list.empty()) {
        // Scans from the right, dropping empty trailing elements: "gzip, chunked, , " gives
        // "chunked".
        const auto comma = list.rfind(',');
        const std::string_view element =
            quelm_base::trim_blanks(comma == std::string_view::npos ? list : list.substr(comma + 1));
        if (!element.empty()) return element;
        if (comma == std::string_view::npos) break;
        list = list.substr(0, comma);
    }
    return {};
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) noexcept {
    text = quelm_base::trim_blanks(text);
    // A leading sign is refused up front, so "+5" and "-5" fail here and never reach from_chars.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow past 2**64-1 sets an error code, and trailing or inner bytes such as "12a" or "1 2"
    // stop the parse short of the end; both give nullopt.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

namespace {

bool all_digits(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// unreserved / sub-delims / "%" of a percent escape: a reg-name's bytes.
// A table, as every request's Host passes through here.
constexpr auto reg_name_chars = [] {
    std::array<bool, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (char c : std::string_view("-._~!$&'()*+,;=%")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

bool is_reg_name_char(char c) noexcept { return reg_name_chars[static_cast<unsigned char>(c)]; }

}  // namespace

bool is_valid_host(std::string_view host) noexcept {
    std::string_view name = host;
    std::string_view port;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view literal = host.substr(1, close - 1);
        // A bracketed literal only has to hold reg-name bytes and colons; it is not parsed as an
        // address, and "[]" fails.
        const bool literal_ok = !literal.empty() && std::all_of(literal.begin(), literal.end(), [](char c) {
            return is_reg_name_char(c) || c == ':';
        });
        if (!literal_ok) return false;
        // Cleared so that the final reg-name check has nothing left to look at for a literal.
        name = {};
        port = host.substr(close + 1);
        if (!port.empty() && port.front() != ':') return false;
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        // The port keeps its colon, so "example.com:" leaves ":", whose empty digit run passes.
        port = host.substr(colon);
    }
    // The digits after the colon are checked, so "host:80:90" fails at the second colon.
    if (!port.empty() && !all_digits(port.substr(1))) return false;
    return std::all_of(name.begin(), name.end(), is_reg_name_char);
}

bool is_websocket_upgrade(std::string_view upgrade, std::string_view connection) noexcept {
    // "WebSocket" with Connection "keep-alive, Upgrade" is an upgrade; the visible-ASCII check
    // runs before the comparison.
    return visible_ascii(upgrade) && quelm_base::iequals(upgrade, "websocket") && list_contains(connection, "upgrade");
}

}  // namespace quelm_http
