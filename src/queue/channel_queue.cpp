#include "queue/channel_queue.hpp"

#include <utility>

namespace quelm_queue {

bool ChannelQueue::try_push(PackedJob& job) {
    if (fifo_full()) return false;
    fifo_.push_back(std::move(job));
    return true;
}

void ChannelQueue::drain_fifo() {
    while (!fifo_.empty()) heap_.push(fifo_.pop_front());
}

}  // namespace quelm_queue
