// OrderedFields: a header container for Boost.Beast messages that keeps
// fields exactly in insertion order. Beast's own container groups fields of
// the same name together, which would reorder an application's headers.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelm_http {

using Header = std::pair<std::string, std::string>;

// The reason phrase for a status line: the registered names as RFC 9110
// has them (413 Content Too Large, 422 Unprocessable Content), 425 Too
// Early, 418 I'm a Teapot, and none for unregistered codes.
std::string_view reason_phrase(unsigned status) noexcept;

class OrderedFields {
public:
    using value_type = Header;
    using const_iterator = std::vector<Header>::const_iterator;

    void insert(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    // Removes every field with this name (ASCII case-insensitive).
    void erase(std::string_view name);
    // The first field with this name, if any.
    const std::string* find(std::string_view name) const noexcept;

    const_iterator begin() const noexcept { return fields_.begin(); }
    const_iterator end() const noexcept { return fields_.end(); }
    std::size_t size() const noexcept { return fields_.size(); }
    bool empty() const noexcept { return fields_.empty(); }
    void reserve(std::size_t n) { fields_.reserve(n); }

    // Serialises the start line and the fields for Beast's serializer.
    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;
        writer(const OrderedFields& fields, unsigned version, unsigned status);
        const_buffers_type get() const noexcept { return boost::asio::buffer(text_); }

    private:
        std::string text_;
    };

protected:
    // Hooks Beast's message calls; requests are never built on this type.
    boost::beast::string_view get_method_impl() const noexcept { return {}; }
    boost::beast::string_view get_target_impl() const noexcept { return {}; }
    boost::beast::string_view get_reason_impl() const noexcept { return reason_; }
    bool get_chunked_impl() const noexcept;
    bool get_keep_alive_impl(unsigned version) const noexcept;
    bool has_content_length_impl() const noexcept { return find("content-length") != nullptr; }
    void set_method_impl(boost::beast::string_view) {}
    void set_target_impl(boost::beast::string_view) {}
    void set_reason_impl(boost::beast::string_view reason) { reason_.assign(reason.data(), reason.size()); }
    void set_chunked_impl(bool value);
    void set_content_length_impl(const boost::optional<std::uint64_t>& value);
    void set_keep_alive_impl(unsigned version, bool keep_alive);

private:
    std::vector<Header> fields_;
    std::string reason_;
};

}  // namespace quelm_http
