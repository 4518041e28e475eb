/*
 * Follows a client's WebSocket frames byte by byte. feed gathers each header, and header_done
 * reads its payload length and mask and marks whether the frame is a close. Payload bytes are
 * skipped, except a close frame's, which are unmasked into close_payload_. judge_close then sets
 * answer_code_ from the code and reason, and done_ stops all parsing after the first close.
 */
#include "websocket/client_close_check.hpp"

#include <simdjson.h>

#include <algorithm>

namespace quelm_websocket {

namespace {

constexpr unsigned char close_opcode = 0x8;
constexpr unsigned char masked_bit = 0x80;
constexpr unsigned char length_16 = 126;
constexpr unsigned char length_64 = 127;
constexpr std::uint16_t first_unassigned_code = 5000;
constexpr std::uint16_t protocol_error = 1002;
constexpr std::uint16_t invalid_payload = 1007;

// The codes the protocol library takes; for the others it already answers
// 1002 whatever the reason holds.
bool library_takes(std::uint16_t code) noexcept {
    // 1004 to 1006 and 1014 to 2999 fall outside these, so their reason is never checked.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || code >= 3000;
}

}  // namespace

void ClientCloseCheck::feed(const unsigned char* data, std::size_t size) noexcept {
    while (size > 0 && !done_) {
        if (!in_payload_) {
            header_[header_size_++] = *data++;
            --size;
            // The second byte fixes the header size. That is 2, plus 2 or 8 length bytes for 126
            // or 127, plus 4 when masked; a masked frame with a 16-bit length needs 8.
            if (header_size_ == 2) {
                const unsigned char length = header_[1] & 0x7f;
                header_needed_ = 2 + (length == length_16 ? 2 : length == length_64 ? 8 : 0) +
                                 ((header_[1] & masked_bit) ? 4 : 0);
            }
            if (header_size_ == header_needed_) header_done();
            continue;
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
        if (in_close_) {
            for (std::size_t i = 0; i < take; ++i) {
                const std::size_t at = close_payload_.size();
                // The mask repeats every four bytes. Only one close frame is ever kept, so the
                // kept length equals the payload offset.
                close_payload_.push_back(static_cast<char>(data[i] ^ mask_[at % 4]));
            }
        }
        data += take;
        size -= take;
        payload_left_ -= take;
        if (payload_left_ == 0) {
            in_payload_ = false;
            if (in_close_) judge_close();
        }
    }
}

void ClientCloseCheck::header_done() noexcept {
    const unsigned char length = header_[1] & 0x7f;
    std::size_t at = 2;
    std::uint64_t payload = length;
    if (length == length_16 || length == length_64) {
        const std::size_t bytes = length == length_16 ? 2 : 8;
        payload = 0;
        for (std::size_t i = 0; i < bytes; ++i) payload = payload << 8 | header_[at++];
    }
    // An unmasked frame gets a zero mask, so the XOR leaves its bytes unchanged.
    if (header_[1] & masked_bit) std::copy_n(header_.begin() + static_cast<std::ptrdiff_t>(at), 4, mask_.begin());
    else mask_ = {};
    in_close_ = (header_[0] & 0x0f) == close_opcode;
    // A close frame larger than a control frame may be is the library's
    // to refuse.
    if (in_close_ && payload > 125) done_ = true;
    header_size_ = 0;
    header_needed_ = 2;
    payload_left_ = payload;
    in_payload_ = payload > 0;
    // An empty close frame is judged at once, since no payload byte will arrive to trigger it.
    if (!in_payload_ && in_close_) judge_close();
}

void ClientCloseCheck::judge_close() noexcept {
    done_ = true;
    // Under two bytes there is no code, and answer_code_ stays 0.
    if (close_payload_.size() < 2) return;
    const auto code = static_cast<std::uint16_t>(static_cast<unsigned char>(close_payload_[0]) << 8 |
                                                 static_cast<unsigned char>(close_payload_[1]));
    if (code >= first_unassigned_code) {
        answer_code_ = protocol_error;
    } else if (library_takes(code) && !simdjson::validate_utf8(close_payload_.data() + 2, close_payload_.size() - 2)) {
        answer_code_ = invalid_payload;
    }
}

}  // namespace quelm_websocket
