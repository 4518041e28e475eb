/*
 * Accepts a job only while fewer jobs wait than the queue has slots.
 */
#include "queue/channel_queue.hpp"

#include <utility>

namespace quelm_queue {

bool ChannelQueue::try_push(PackedJob& job) {
    if (full()) return false;
    waiting_.push(std::move(job));
    return true;
}

}  // namespace quelm_queue
