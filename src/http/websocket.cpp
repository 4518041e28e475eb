#include "http/websocket.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

#include "base/ascii.hpp"

namespace quelm_http {

namespace {

constexpr std::string_view handshake_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

// Beast's own SHA-1 and base64, fed incrementally: its ready-made accept
// helper caps the key at 24 characters, and a key here may be any length.
std::string websocket_accept(std::string_view key) {
    namespace detail = boost::beast::detail;
    detail::sha1_context context;
    detail::init(context);
    detail::update(context, key.data(), key.size());
    detail::update(context, handshake_guid.data(), handshake_guid.size());
    unsigned char digest[detail::sha1_context::digest_size];
    detail::finish(context, digest);
    std::string accept(detail::base64::encoded_size(sizeof digest), '\0');
    accept.resize(detail::base64::encode(accept.data(), digest, sizeof digest));
    return accept;
}

std::string_view usable_websocket_key(std::optional<std::string_view> field) noexcept {
    if (!field) return {};
    for (const char c : *field) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return {};
    }
    return *field;
}

void append_list_elements(std::string_view list, std::vector<std::string_view>& out) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view element = quelm_base::trim_blanks(list.substr(0, comma));
        if (!element.empty()) out.push_back(element);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace quelm_http
