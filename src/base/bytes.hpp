// Bytes: a body or body chunk that either owns its buffer or views bytes
// that outlive it (static text, or a buffer its user keeps alive). Moving
// it never copies or allocates, so a chunk made once from the
// application's data reaches the socket as the same buffer.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quelm_base {

class Bytes {
public:
    Bytes() = default;
    // Takes the buffer over.
    Bytes(std::string owned) noexcept : owned_(std::move(owned)), borrowed_(false) {}

    // A view only: the bytes must outlive this object and every copy.
    static Bytes borrow(std::string_view bytes) noexcept {
        Bytes b;
        b.view_ = bytes;
        b.borrowed_ = true;
        return b;
    }

    std::string_view view() const noexcept { return borrowed_ ? view_ : std::string_view(owned_); }
    std::size_t size() const noexcept { return view().size(); }
    bool empty() const noexcept { return size() == 0; }
    bool is_borrowed() const noexcept { return borrowed_; }

private:
    std::string owned_;
    std::string_view view_;
    bool borrowed_ = false;
};

}  // namespace quelm_base
