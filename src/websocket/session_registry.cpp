/*
 * Holds weak references to the open sessions' outgoing channels, guarded by a mutex. close_all
 * records the code and takes the whole list in one locked step, so any session added afterwards is
 * closed at once. Closes are always pushed outside the lock.
 */
#include "websocket/session_registry.hpp"

#include <algorithm>

#include "channel/websocket_messages.hpp"

namespace quelm_websocket {

namespace {

// The push result is ignored; finishing the body lets the session's writer see the end after the
// close.
void send_close(quelm_channel::ResponseChannel& outgoing, std::uint16_t code) {
    (void)outgoing.push(quelm_channel::encode_close(code));
    outgoing.finish_body();
}

}  // namespace

void SessionRegistry::add(const std::shared_ptr<quelm_channel::ResponseChannel>& outgoing) {
    std::optional<std::uint16_t> closing;
    {
        std::lock_guard lock(mutex_);
        closing = closing_code_;
        if (!closing) {
            // Ended sessions are dropped whenever the list has doubled.
            if (sessions_.size() >= prune_at_) {
                std::erase_if(sessions_, [](const auto& session) { return session.expired(); });
                // With 64 entries of which 40 have ended, 24 remain and the next prune waits for
                // max(64, 48) = 64 entries.
                prune_at_ = std::max<std::size_t>(64, sessions_.size() * 2);
            }
            sessions_.push_back(outgoing);
        }
    }
    if (closing) send_close(*outgoing, *closing);
}

void SessionRegistry::close_all(std::uint16_t code) {
    std::vector<std::weak_ptr<quelm_channel::ResponseChannel>> sessions;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock as the swap, so a concurrent add either lands in the swapped
        // list or sees the code.
        closing_code_ = code;
        sessions.swap(sessions_);
    }
    for (const auto& weak : sessions) {
        if (auto outgoing = weak.lock()) send_close(*outgoing, code);
    }
}

}  // namespace quelm_websocket
