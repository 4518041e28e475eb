// SharedBytes: an immutable byte buffer that is either a view of static
// data (the canned error bodies, never copied) or a shared owned copy.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quelm_http {

class SharedBytes {
public:
    SharedBytes() = default;

    // Static storage only: the bytes must outlive every copy.
    static SharedBytes from_static(std::string_view bytes) noexcept {
        SharedBytes b;
        b.view_ = bytes;
        return b;
    }

    static SharedBytes copy_of(std::string_view bytes) { return take(std::string(bytes)); }

    static SharedBytes take(std::string bytes) {
        SharedBytes b;
        b.owned_ = std::make_shared<const std::string>(std::move(bytes));
        b.view_ = *b.owned_;
        return b;
    }

    std::string_view view() const noexcept { return view_; }
    std::size_t size() const noexcept { return view_.size(); }
    bool empty() const noexcept { return view_.empty(); }
    bool is_static() const noexcept { return !owned_ && !view_.empty(); }

private:
    std::shared_ptr<const std::string> owned_;
    std::string_view view_;
};

}  // namespace quelm_http
