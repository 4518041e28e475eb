// ConcurrencyLimit: how many requests the server serves at once, across
// all connections; a request that finds every place taken is answered 503.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace quelm_core {

class ConcurrencyLimit {
public:
    // One place, held from the request's head to the end of its response.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                limit_ = std::exchange(other.limit_, nullptr);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

        void release() noexcept {
            if (limit_ != nullptr) limit_->in_flight_.fetch_sub(1, std::memory_order_acq_rel);
            limit_ = nullptr;
        }

    private:
        friend class ConcurrencyLimit;
        explicit Permit(ConcurrencyLimit* limit) noexcept : limit_(limit) {}
        ConcurrencyLimit* limit_ = nullptr;
    };

    // `max` > 0.
    explicit ConcurrencyLimit(std::size_t max) noexcept : max_(max) {}
    ConcurrencyLimit(const ConcurrencyLimit&) = delete;
    ConcurrencyLimit& operator=(const ConcurrencyLimit&) = delete;

    // A place, or false when all are taken. The limit must outlive its permits.
    bool try_acquire(Permit& permit) noexcept {
        // One atomic step decides, so concurrent requests never pass the limit.
        if (in_flight_.fetch_add(1, std::memory_order_acq_rel) >= max_) {
            in_flight_.fetch_sub(1, std::memory_order_acq_rel);
            return false;
        }
        permit = Permit(this);
        return true;
    }

    std::size_t in_flight() const noexcept { return in_flight_.load(std::memory_order_acquire); }
    std::size_t max() const noexcept { return max_; }

private:
    std::size_t max_;
    std::atomic<std::size_t> in_flight_{0};
};

}  // namespace quelm_core
