// SessionRegistry: the open WebSocket sessions of one server. Upgraded
// connections leave the HTTP side's registry, so a drain reaches them
// through this one: each is sent a close as if its application had sent it,
// and the application hears of it as a disconnect once the client answers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "channel/response_channel.hpp"

namespace quelm_websocket {

class SessionRegistry {
public:
    // Any thread. A session that opens after close_all is closed at once.
    void add(const std::shared_ptr<quelm_channel::ResponseChannel>& outgoing);
    // Any thread: queues a close with `code` behind what each session's
    // application has sent so far; nothing it sends later goes out.
    void close_all(std::uint16_t code);

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<quelm_channel::ResponseChannel>> sessions_;
    std::size_t prune_at_ = 64;
    std::optional<std::uint16_t> closing_code_;
};

}  // namespace quelm_websocket
