// BufferPool and PooledBuffer: reusable output buffers in four size classes,
// so that serializing does not allocate a fresh buffer on every call. A
// buffer keeps the capacity it grew to and goes back to the class it was
// taken from, so similar-sized messages reach a state with no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <atomic>
#include <thread>
#include <utility>
#include <span>
#include <vector>

namespace quelm_serde {

// Growing the vector leaves the new bytes uninitialised: every writer
// overwrites what it asks room for, so zero-filling would be wasted work.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() noexcept = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using ByteVector = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

inline constexpr std::size_t size_class_count = 4;
// Capacity of a newly allocated buffer in each class; a request for c bytes
// goes to the first class whose capacity is >= c (the last takes the rest).
inline constexpr std::array<std::size_t, size_class_count> size_class_capacity = {4096, 16384, 65536, 262144};
inline constexpr std::size_t max_idle_per_class = 64;

constexpr std::size_t size_class_for(std::size_t capacity) noexcept {
    for (std::size_t c = 0; c + 1 < size_class_count; ++c) {
        if (capacity <= size_class_capacity[c]) return c;
    }
    return size_class_count - 1;
}

class BufferPool;

// A byte buffer on loan from a pool; destroying it gives the bytes back.
class PooledBuffer {
public:
    PooledBuffer(PooledBuffer&& other) noexcept
        : bytes_(std::move(other.bytes_)),
          class_(other.class_),
          home_(std::exchange(other.home_, nullptr)),
          pool_(std::move(other.pool_)) {}
    PooledBuffer& operator=(PooledBuffer&& other) noexcept;
    PooledBuffer(const PooledBuffer&) = delete;
    PooledBuffer& operator=(const PooledBuffer&) = delete;
    ~PooledBuffer() { give_back(); }

    ByteVector& bytes() noexcept { return bytes_; }
    const ByteVector& bytes() const noexcept { return bytes_; }
    std::span<const std::uint8_t> view() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }
    std::size_t capacity() const noexcept { return bytes_.capacity(); }
    std::size_t size_class() const noexcept { return class_; }

private:
    friend class BufferPool;
    PooledBuffer(ByteVector bytes, std::size_t size_class, BufferPool* home, std::shared_ptr<BufferPool> pool) noexcept
        : bytes_(std::move(bytes)), class_(size_class), home_(home), pool_(std::move(pool)) {}
    void give_back() noexcept;

    ByteVector bytes_;
    std::size_t class_ = 0;
    // The pool the bytes go back to; null once given back (or moved away).
    BufferPool* home_ = nullptr;
    // Keeps that pool alive; empty for a scoped loan, whose borrower
    // guarantees the pool outlives it.
    std::shared_ptr<BufferPool> pool_;
};

// Shared by the engine that made it and every buffer lent from it; lives
// until the last of them lets go. Each class has its own lock, held only to
// take or put one buffer, never two at once, so no lock order exists.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
public:
    static std::shared_ptr<BufferPool> create();

    PooledBuffer acquire_with_capacity(std::size_t capacity);
    PooledBuffer acquire() { return acquire_with_capacity(size_class_capacity[0]); }
    // A class-0 buffer that does not keep the pool alive: for a caller
    // that holds the pool itself for longer than the buffer lives (one
    // serialization call). It saves the two atomic reference-count updates
    // of an ordinary loan.
    PooledBuffer acquire_scoped() { return take(0, false); }
    // Idle buffers summed over the classes, one class lock at a time: under
    // concurrent use the sum is not a snapshot.
    std::size_t pool_size() const;

private:
    struct Private {};

public:
    explicit BufferPool(Private) {}

private:
    friend class PooledBuffer;
    PooledBuffer take(std::size_t size_class, bool keep_alive);
    // Only a PooledBuffer's destruction gives bytes back.
    void release(std::size_t size_class, ByteVector bytes) noexcept;

    // A fixed ring of idle buffers: first in, first out, with room for the
    // cap from the start so that returning a buffer never allocates.
    // Each class's lock is held for a few moves of a vector, so a spin
    // lock serves: taking and giving back a buffer costs two atomic
    // operations instead of a mutex's calls.
    class SpinLock {
    public:
        void lock() noexcept {
            // A holder that lost its core is waited for by yielding.
            for (unsigned spins = 0; locked_.exchange(true, std::memory_order_acquire); ++spins) {
                if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                } else {
                    std::this_thread::yield();
                }
            }
        }
        void unlock() noexcept { locked_.store(false, std::memory_order_release); }

    private:
        std::atomic<bool> locked_{false};
    };

    struct SizeClass {
        mutable SpinLock lock;
        std::array<ByteVector, max_idle_per_class> idle;
        std::size_t head = 0;
        std::size_t count = 0;
    };
    std::array<SizeClass, size_class_count> classes_;
};

}  // namespace quelm_serde
