/*
 * Implements the ordered header container behind Beast's responses and the text of their head.
 * Beast reads and sets chunking, content length and keep-alive through the protected hooks; these
 * work by case-insensitive lookup, or by erasing every field of a name and appending the new one
 * at the end. The writer then renders the status line and the fields in stored order with CRLF
 * endings, taking reason_phrase when no reason was set.
 */
#include "http/wire_fields.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>

namespace quelm_http {

namespace {

namespace http = boost::beast::http;
using boost::beast::iequals;

// The last comma-separated token of a list header, trimmed.
std::string_view last_token(std::string_view list) noexcept {
    // Takes everything after the last comma, or the whole text when there is none, e.g. "gzip ,
    // chunked " yields "chunked".
    auto comma = list.rfind(',');
    std::string_view token = comma == std::string_view::npos ? list : list.substr(comma + 1);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    return token;
}

bool list_contains(std::string_view list, std::string_view token) noexcept {
    while (!list.empty()) {
        auto comma = list.find(',');
        // The segment holds no comma, so last_token only trims it; the comparison ignores case, so
        // "Keep-Alive" matches.
        if (iequals(last_token(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

std::string_view reason_phrase(unsigned status) noexcept {
    // Where Beast's table still has the RFC 7231 names, lacks a code, or
    // carries codes that only some proxies use.
    switch (status) {
        case 413:
            return "Content Too Large";
        case 418:
            return "I'm a Teapot";
        case 422:
            return "Unprocessable Content";
        case 425:
            return "Too Early";
        case 444:
        case 499:
        case 599:
            return {};
        default:
            break;
    }
    // Codes Beast does not know get an empty phrase, so the status line ends in a space.
    const auto known = http::int_to_status(status);
    if (known == http::status::unknown) return {};
    const auto reason = http::obsolete_reason(known);
    return {reason.data(), reason.size()};
}

void OrderedFields::erase(std::string_view name) {
    std::erase_if(fields_, [&](const Header& h) { return iequals(h.first, name); });
}

const std::string* OrderedFields::find(std::string_view name) const noexcept {
    for (const auto& [n, v] : fields_) {
        if (iequals(n, name)) return &v;
    }
    return nullptr;
}

// Only the final transfer-coding counts: "gzip, chunked" is chunked, "chunked, gzip" is not.
bool OrderedFields::get_chunked_impl() const noexcept {
    const std::string* te = find("transfer-encoding");
    return te && iequals(last_token(*te), "chunked");
}

bool OrderedFields::get_keep_alive_impl(unsigned version) const noexcept {
    const std::string* connection = find("connection");
    // HTTP/1.0 (version 10) closes unless a keep-alive token is present; 1.1 and later stay open
    // unless a close token is.
    if (version < 11) return connection && list_contains(*connection, "keep-alive");
    return !(connection && list_contains(*connection, "close"));
}

void OrderedFields::set_chunked_impl(bool value) {
    // Erasing first leaves at most one such field and moves it to the end of the order.
    erase("transfer-encoding");
    if (value) insert("transfer-encoding", "chunked");
}

void OrderedFields::set_content_length_impl(const boost::optional<std::uint64_t>& value) {
    erase("content-length");
    if (value) insert("content-length", std::to_string(*value));
}

void OrderedFields::set_keep_alive_impl(unsigned version, bool keep_alive) {
    // Only the default for the version needs no header.
    erase("connection");
    if (version < 11 && keep_alive) insert("connection", "keep-alive");
    if (version >= 11 && !keep_alive) insert("connection", "close");
}

OrderedFields::writer::writer(const OrderedFields& fields, unsigned version, unsigned status) {
    std::string_view reason = fields.reason_;
    if (reason.empty()) reason = reason_phrase(status);
    // 32 covers the version, status digits, spaces and line ends; each field adds 4 for ": " and
    // CRLF.
    std::size_t size = 32 + reason.size();
    for (const auto& [n, v] : fields) size += n.size() + v.size() + 4;
    text_.reserve(size);
    text_ += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    text_ += std::to_string(status);
    text_ += ' ';
    text_ += reason;
    text_ += "\r\n";
    for (const auto& [n, v] : fields) {
        text_ += n;
        text_ += ": ";
        text_ += v;
        text_ += "\r\n";
    }
    // The empty line terminates the header block.
    text_ += "\r\n";
}

}  // namespace quelm_http
