// RingBuffer<T>: a FIFO in one contiguous block that wraps around. Room
// grows by doubling when full, so a FIFO that is large only in principle
// (a queue allowed 65536 jobs that holds ten) costs what it holds. Unlike
// std::deque it keeps records of a few hundred bytes in one block instead
// of one allocation each, and it can take out an entry from the middle.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace quelm_queue {

template <class T>
class RingBuffer {
public:
    RingBuffer() = default;
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;
    RingBuffer(RingBuffer&& other) noexcept
        : slots_(std::exchange(other.slots_, nullptr)),
          room_(std::exchange(other.room_, 0)),
          head_(std::exchange(other.head_, 0)),
          size_(std::exchange(other.size_, 0)) {}
    RingBuffer& operator=(RingBuffer&& other) noexcept {
        if (this != &other) {
            release();
            slots_ = std::exchange(other.slots_, nullptr);
            room_ = std::exchange(other.room_, 0);
            head_ = std::exchange(other.head_, 0);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~RingBuffer() { release(); }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Makes room for at least n entries without further allocation.
    void reserve(std::size_t n) {
        if (n > room_) relocate(n);
    }

    // Oldest first: at(0) is the front.
    T& at(std::size_t index) noexcept { return slots_[slot(index)]; }
    const T& at(std::size_t index) const noexcept { return slots_[slot(index)]; }
    T& front() noexcept { return at(0); }
    T& back() noexcept { return at(size_ - 1); }

    void push_back(T value) {
        if (size_ == room_) relocate(room_ == 0 ? 4 : room_ * 2);
        new (&slots_[slot(size_)]) T(std::move(value));
        ++size_;
    }

    T pop_front() {
        T& first = slots_[head_];
        T value = std::move(first);
        first.~T();
        head_ = head_ + 1 == room_ ? 0 : head_ + 1;
        --size_;
        return value;
    }

    // Takes out the entry at `index`, closing the gap toward the back.
    T take(std::size_t index) {
        T value = std::move(at(index));
        for (std::size_t i = index; i + 1 < size_; ++i) at(i) = std::move(at(i + 1));
        at(size_ - 1).~T();
        --size_;
        return value;
    }

private:
    std::size_t slot(std::size_t index) const noexcept {
        const std::size_t raw = head_ + index;
        return raw >= room_ ? raw - room_ : raw;
    }

    void relocate(std::size_t room) {
        T* fresh = std::allocator<T>{}.allocate(room);
        for (std::size_t i = 0; i < size_; ++i) {
            T& old = at(i);
            new (&fresh[i]) T(std::move(old));
            old.~T();
        }
        if (slots_) std::allocator<T>{}.deallocate(slots_, room_);
        slots_ = fresh;
        room_ = room;
        head_ = 0;
    }

    void release() noexcept {
        for (std::size_t i = 0; i < size_; ++i) at(i).~T();
        if (slots_) std::allocator<T>{}.deallocate(slots_, room_);
        slots_ = nullptr;
        room_ = size_ = head_ = 0;
    }

    T* slots_ = nullptr;
    std::size_t room_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace quelm_queue
