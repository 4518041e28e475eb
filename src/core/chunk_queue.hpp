// ChunkQueue: the FIFO of body chunks inside a ResponseChannel. Most
// responses carry one or two chunks, so an empty queue owns no memory (a
// std::deque allocates its map and a block even when empty) and the storage
// is one vector read from a moving head, compacted once the consumed prefix
// outweighs the rest.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace quelm_core {

class ChunkQueue {
public:
    bool empty() const noexcept { return head_ == items_.size(); }
    std::size_t size() const noexcept { return items_.size() - head_; }

    void push(std::string chunk) {
        if (items_.capacity() == 0) items_.reserve(4);
        items_.push_back(std::move(chunk));
    }

    // Precondition: !empty().
    std::string pop() {
        std::string chunk = std::move(items_[head_++]);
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
    }

private:
    std::vector<std::string> items_;
    std::size_t head_ = 0;
};

}  // namespace quelm_core
