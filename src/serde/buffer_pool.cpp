/*
 * Lends and takes back byte buffers: take() pops the oldest idle buffer of a class from its ring,
 * or reserves a new one of the class capacity, and a PooledBuffer's give_back() hands its bytes to
 * release(), which clears them and stores them at the ring's tail unless the ring is full.
 */
#include "serde/buffer_pool.hpp"

#include <utility>

namespace quelm_serde {

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
    // Guards self-move: give_back() would otherwise hand this buffer's own bytes away before
    // moving from them.
    if (this != &other) {
        give_back();
        bytes_ = std::move(other.bytes_);
        class_ = other.class_;
        home_ = std::exchange(other.home_, nullptr);
        pool_ = std::move(other.pool_);
    }
    return *this;
}

void PooledBuffer::give_back() noexcept {
    if (!home_) return;
    std::exchange(home_, nullptr)->release(class_, std::move(bytes_));
    bytes_ = ByteVector();
    // Dropped last: a keep-alive loan may hold the final reference, and the pool must live through
    // release().
    pool_.reset();
}

std::shared_ptr<BufferPool> BufferPool::create() { return std::make_shared<BufferPool>(Private{}); }

PooledBuffer BufferPool::acquire_with_capacity(std::size_t capacity) { return take(size_class_for(capacity), true); }

PooledBuffer BufferPool::take(std::size_t size_class, bool keep_alive) {
    SizeClass& cls = classes_[size_class];
    ByteVector bytes;
    bool reused = false;
    {
        std::lock_guard lock(cls.lock);
        if (cls.count > 0) {
            bytes = std::move(cls.idle[cls.head]);
            cls.head = (cls.head + 1) % max_idle_per_class;
            --cls.count;
            reused = true;
        }
    }
    // The class capacity, not the requested one: a larger request grows
    // while it is written. Allocated outside the lock, which others spin on.
    if (!reused) bytes.reserve(size_class_capacity[size_class]);
    return PooledBuffer(std::move(bytes), size_class, this, keep_alive ? shared_from_this() : nullptr);
}

void BufferPool::release(std::size_t size_class, ByteVector bytes) noexcept {
    bytes.clear();  // capacity kept
    SizeClass& cls = classes_[size_class];
    std::lock_guard lock(cls.lock);
    if (cls.count == max_idle_per_class) return;  // freed as `bytes` goes out of scope
    // The tail slot: with head 62 and count 5 the buffer lands in slot 3.
    cls.idle[(cls.head + cls.count) % max_idle_per_class] = std::move(bytes);
    ++cls.count;
}

std::size_t BufferPool::pool_size() const {
    std::size_t total = 0;
    for (const SizeClass& cls : classes_) {
        std::lock_guard lock(cls.lock);
        total += cls.count;
    }
    return total;
}

}  // namespace quelm_serde
