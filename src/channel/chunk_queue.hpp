// ChunkQueue: the FIFO of body chunks inside a ResponseChannel. Most
// responses carry one or two chunks, so an empty queue owns no memory (a
// std::deque allocates its map and a block even when empty) and the storage
// is one vector read from a moving head, compacted once the consumed prefix
// outweighs the rest. It counts the bytes it holds, so that its owner can
// bound a response by bytes rather than by chunks.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace quelm_channel {

class ChunkQueue {
public:
    bool empty() const noexcept { return head_ == items_.size(); }
    std::size_t size() const noexcept { return items_.size() - head_; }
    std::size_t bytes() const noexcept { return bytes_; }
    // Precondition: !empty().
    const quelm_base::Bytes& front() const noexcept { return items_[head_]; }

    void push(quelm_base::Bytes chunk) {
        if (items_.capacity() == 0) items_.reserve(4);
        bytes_ += chunk.size();
        items_.push_back(std::move(chunk));
    }

    // Precondition: !empty().
    quelm_base::Bytes pop() {
        quelm_base::Bytes chunk = std::move(items_[head_++]);
        bytes_ -= chunk.size();
        if (head_ == items_.size()) {
            clear();
        } else if (head_ >= 32 && head_ * 2 >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        return chunk;
    }

    void clear() noexcept {
        items_.clear();
        head_ = 0;
        bytes_ = 0;
    }

    // Empties the queue and gives its storage back.
    void release() noexcept {
        std::vector<quelm_base::Bytes>().swap(items_);
        head_ = 0;
        bytes_ = 0;
    }

private:
    std::vector<quelm_base::Bytes> items_;
    std::size_t head_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace quelm_channel
