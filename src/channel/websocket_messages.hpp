// What travels through a WebSocket's two channels. Incoming: the
// connection's events as the application's receive() hands them out.
// Outgoing: the application's messages, each one body chunk of the
// connection's ResponseChannel whose first byte says what it is, so that
// the same bounded, never-blocking channel serves both kinds of flow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace quelm_channel {

struct WebSocketEvent {
    enum class Kind : std::uint8_t { connect, text, binary, disconnect };

    Kind kind = Kind::connect;
    std::string data;        // text (UTF-8) or binary payload
    std::uint16_t code = 0;  // disconnect only

    static WebSocketEvent connected() { return {Kind::connect, {}, 0}; }
    static WebSocketEvent disconnected(std::uint16_t code) { return {Kind::disconnect, {}, code}; }
};

enum class OutgoingKind : char { text = 't', binary = 'b', close = 'c' };

struct OutgoingMessage {
    OutgoingKind kind;
    std::string_view payload;  // text or binary payload; a close's reason
    std::uint16_t code = 0;    // close only
};

// A close frame carries at most 125 bytes: the code and this much reason.
inline constexpr std::size_t max_close_reason = 123;

// One message as a chunk: its kind, then the payload (or the close code,
// big-endian).
inline quelm_base::Bytes encode_outgoing(OutgoingKind kind, std::string_view payload) {
    std::string chunk;
    chunk.reserve(payload.size() + 1);
    chunk.push_back(static_cast<char>(kind));
    chunk.append(payload);
    return quelm_base::Bytes(std::move(chunk));
}

// The reason is cut to what a close frame holds, never inside a UTF-8
// sequence.
inline quelm_base::Bytes encode_close(std::uint16_t code, std::string_view reason = {}) {
    if (reason.size() > max_close_reason) {
        std::size_t size = max_close_reason;
        while (size > 0 && (static_cast<unsigned char>(reason[size]) & 0xc0) == 0x80) --size;
        reason = reason.substr(0, size);
    }
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    payload.append(reason);
    return encode_outgoing(OutgoingKind::close, payload);
}

// Nullopt for a chunk that no encode function made.
inline std::optional<OutgoingMessage> decode_outgoing(std::string_view chunk) {
    if (chunk.empty()) return std::nullopt;
    const std::string_view payload = chunk.substr(1);
    switch (static_cast<OutgoingKind>(chunk.front())) {
        case OutgoingKind::text: return OutgoingMessage{OutgoingKind::text, payload};
        case OutgoingKind::binary: return OutgoingMessage{OutgoingKind::binary, payload};
        case OutgoingKind::close: {
            if (payload.size() < 2) return std::nullopt;
            const auto high = static_cast<unsigned char>(payload[0]);
            const auto low = static_cast<unsigned char>(payload[1]);
            return OutgoingMessage{OutgoingKind::close, payload.substr(2), static_cast<std::uint16_t>(high << 8 | low)};
        }
    }
    return std::nullopt;
}

}  // namespace quelm_channel
