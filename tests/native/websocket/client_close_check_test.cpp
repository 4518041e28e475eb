/*
 * Checks that a ClientCloseCheck, fed a masked client byte stream, picks out the first close frame
 * behind any number of data and control frames, whatever their length form. It then reports the
 * close code the server should answer with, or 0 when the close needs no answer. Each stream is
 * fed whole, then one byte at a time, then in 7-byte pieces, so a frame header, mask or payload
 * split across feed calls must give the same answer.
 */
#include "websocket/client_close_check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// One client frame: masked, with the given first byte and payload.
std::string masked_frame(unsigned char first, const std::string& payload) {
    // The first byte carries FIN and the opcode, for example 0x81 for a final text frame or 0x88
    // for a final close frame.
    std::string frame(1, static_cast<char>(first));
    const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (payload.size() < 126) {
        // The 0x80 bit marks the frame as masked, which every client frame must be, and the low
        // seven bits carry a length of up to 125.
        frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
        // The marker 126 announces a 16-bit big-endian length: 300 bytes is sent as 126, 0x01,
        // 0x2c.
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    } else {
        // The marker 127 announces a 64-bit big-endian length, so the 70000-byte frame takes eight
        // length bytes.
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    frame.append(reinterpret_cast<const char*>(mask), 4);
    // Each payload byte is XORed with the mask byte at its position modulo 4, as a client must
    // send it.
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

std::string close_payload(std::uint16_t code, const std::string& reason = {}) {
    // A close payload is the code as two big-endian bytes followed by the reason, so 4999 becomes
    // 0x13, 0x87 then "bye".
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

// An answer of 0 means the close is accepted as sent, while 1002 and 1007 are the codes for a
// protocol error and for invalid UTF-8.
TEST(client_close_check_test, judges_the_close_after_any_frames_however_the_bytes_arrive) {
    struct Row {
        std::string what;
        std::string close;
        std::uint16_t answer;
    };
    const Row rows[] = {
        {"normal", close_payload(1000), 0},
        {"no code", "", 0},
        {"private code", close_payload(4999, "bye"), 0},
        {"5000", close_payload(5000), 1002},
        {"65535 with a reason", close_payload(65535, "x"), 1002},
        {"reason not UTF-8", close_payload(1000, "\xff"), 1007},
        {"reason cut inside a character", close_payload(1001, "caf\xc3"), 1007},
        {"UTF-8 reason", close_payload(1000, "caf\xc3\xa9"), 0},
        // Already answered 1002 by the library, whatever the reason.
        {"reserved code, bad reason", close_payload(1005, "\xff"), 0},
    };
    // Frames of each length form first, so that the close is found behind them.
    const std::string before = masked_frame(0x81, "hi") + masked_frame(0x82, std::string(300, 'b')) +
                               masked_frame(0x02, std::string(70000, 'c')) + masked_frame(0x80, "") +
                               masked_frame(0x89, "ping");
    // The 0x02 frame is a non-final binary fragment and the empty 0x80 frame finishes it, so the
    // ping and the close arrive after a completed fragmented message.
    for (const Row& row : rows) {
        // A text frame follows the close, so the answer must come from the close alone and not
        // from frames read after it.
        const std::string stream = before + masked_frame(0x88, row.close) + masked_frame(0x81, "after");
        for (const std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{7}}) {
            // A fresh check for each piece size keeps partial state from one run out of the next.
            quelm_websocket::ClientCloseCheck check;
            for (std::size_t at = 0; at < stream.size(); at += piece) check.feed(std::string_view(stream).substr(at, piece));
            EXPECT_EQ(check.answer_code(), row.answer) << row.what << ", in pieces of " << piece;
        }
    }
}

}  // namespace
