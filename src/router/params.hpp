// Param and Params: the path parameters recorded by a route match, as byte
// ranges of the normalised request path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quelm_router {

struct Param {
    // Views a name stored in the frozen route tree; valid while the Router
    // that produced the match lives.
    std::string_view name;
    std::uint32_t start = 0;
    std::uint32_t len = 0;

    // The parameter's bytes within `normalised_path` (the request path passed
    // through normalize_path). Out-of-range offsets give a clipped view.
    std::string_view value(std::string_view normalised_path) const noexcept {
        if (start > normalised_path.size()) return {};
        return normalised_path.substr(start, len);
    }

    friend bool operator==(const Param&, const Param&) = default;
};

// Ordered list of recorded parameters, in path order. Storage is inline: at
// most `capacity` parameters are recorded per match, so it never allocates.
class Params {
public:
    static constexpr std::size_t capacity = 16;
    using const_iterator = const Param*;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    bool full() const noexcept { return size_ == capacity; }

    const Param& operator[](std::size_t i) const noexcept { return items_[i]; }
    const_iterator begin() const noexcept { return items_.data(); }
    const_iterator end() const noexcept { return items_.data() + size_; }

    // Appends `param` unless the list is full; reports whether it was kept.
    bool push_back(const Param& param) noexcept {
        if (full()) return false;
        items_[size_++] = param;
        return true;
    }

    // Drops entries beyond the first `size`; no effect if already shorter.
    void truncate(std::size_t size) noexcept {
        if (size < size_) size_ = size;
    }

    void clear() noexcept { size_ = 0; }

private:
    std::array<Param, capacity> items_{};
    std::size_t size_ = 0;
};

}  // namespace quelm_router
