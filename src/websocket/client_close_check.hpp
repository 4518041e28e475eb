// Follows the frames a client sends, to judge its close frame where the
// protocol library's own checks fall short: it takes close codes of 5000
// and above (reserved by RFC 6455 section 7.4.2, to be refused) and answers
// a reason that is not UTF-8 with 1002, where section 8.1 asks for 1007.
//
// Only headers are parsed and only a close frame's payload (at most 125
// bytes) is kept, so following a connection costs a few bytes of state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quelm_websocket {

class ClientCloseCheck {
public:
    // The client's bytes, in the order they arrived.
    void feed(const unsigned char* data, std::size_t size) noexcept;
    void feed(std::string_view bytes) noexcept {
        feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }

    // The code the answer to the client's close must carry instead of the
    // one the library chose: 1002 for a code out of range, 1007 for a
    // reason that is not UTF-8; 0 while no such close has arrived.
    std::uint16_t answer_code() const noexcept { return answer_code_; }

private:
    static constexpr std::size_t max_header_size = 14;

    void header_done() noexcept;
    void judge_close() noexcept;

    std::array<unsigned char, max_header_size> header_{};
    std::size_t header_size_ = 0;
    std::size_t header_needed_ = 2;
    std::uint64_t payload_left_ = 0;
    bool in_payload_ = false;
    bool in_close_ = false;
    // Nothing after a close frame matters.
    bool done_ = false;
    std::array<unsigned char, 4> mask_{};
    std::string close_payload_;
    std::uint16_t answer_code_ = 0;
};

}  // namespace quelm_websocket
