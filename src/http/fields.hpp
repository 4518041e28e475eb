// Header fields: the rules every part of the engine applies to names,
// values and comma-separated lists, and the few fields whose meaning the
// engine itself needs (Content-Length, Upgrade).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelm_http {

using Header = std::pair<std::string, std::string>;

// A non-empty run of RFC 9110 token characters.
bool is_token(std::string_view text) noexcept;
inline bool is_valid_header_name(std::string_view name) noexcept { return is_token(name); }
// Visible ASCII, space, tab and obs-text; no other control byte and no DEL.
bool is_valid_header_value(std::string_view value) noexcept;

// True when the comma-separated `list` holds `token` (each element trimmed
// of blanks, compared without regard to case).
bool list_contains(std::string_view list, std::string_view token) noexcept;
// The last non-empty element of a comma-separated list, trimmed; empty if
// there is none.
std::string_view last_list_element(std::string_view list) noexcept;

// A Content-Length value: decimal digits only once blanks are trimmed (no
// sign), without overflow.
std::optional<std::uint64_t> parse_content_length(std::string_view text) noexcept;

// A Host field value: empty, or uri-host [":" port] (RFC 9110 section 7.2),
// the host a reg-name or a bracketed IP literal; no user information.
bool is_valid_host(std::string_view host) noexcept;

// A request that asks for WebSocket: its Upgrade field is "websocket"
// (visible ASCII only, without regard to case) and its Connection fields
// name the upgrade. Without the latter the Upgrade field is only an offer
// the server may ignore, and the request is an ordinary one.
bool is_websocket_upgrade(std::string_view upgrade, std::string_view connection) noexcept;

}  // namespace quelm_http
