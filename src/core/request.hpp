// Incoming requests: the parsed head (method text, raw target, version and
// the header fields exactly as received) and a BodyReader through which a
// handler reads the body later, piece by piece or whole.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace quelm_core {

namespace asio = boost::asio;

// Largest body read_all() buffers unless told otherwise, and the server's
// default cap on any request body.
inline constexpr std::uint64_t max_buffered_body = 128ull * 1024 * 1024;
// As a body limit: none at all.
inline constexpr std::uint64_t no_body_limit = std::numeric_limits<std::uint64_t>::max();
// Request line plus header fields.
inline constexpr std::uint32_t max_request_head_size = 64 * 1024;
// read_all() reserves at most this much up front from a declared length; a
// client announcing a large body must send it before memory follows.
inline constexpr std::size_t max_body_presize = 1024 * 1024;

enum class BodyError : std::uint8_t {
    too_large = 1,  // over the server's body cap or the caller's limit (non-zero: an error code)
    malformed,   // bad chunk framing or another protocol error in the body
    incomplete,  // the peer closed the connection before the body ended
    io_error,    // the socket failed while reading
    detached,    // the reader outlived its request's handler
};

std::string_view to_string(BodyError error) noexcept;
boost::system::error_code make_error_code(BodyError e) noexcept;

struct HeaderView {
    std::string_view name;
    std::string_view value;
};

// The request line and header fields. Names keep their bytes and the fields
// keep their order, duplicates included. All text lives in one buffer, so a
// head costs two allocations however many fields it has.
class RequestHead {
public:
    class const_iterator {
    public:
        using value_type = HeaderView;
        using difference_type = std::ptrdiff_t;

        const_iterator() = default;
        HeaderView operator*() const noexcept { return head_->header(index_); }
        const_iterator& operator++() noexcept { ++index_; return *this; }
        const_iterator operator++(int) noexcept { auto old = *this; ++index_; return old; }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept { return a.index_ == b.index_; }

    private:
        friend class RequestHead;
        const_iterator(const RequestHead* head, std::size_t index) noexcept : head_(head), index_(index) {}
        const RequestHead* head_ = nullptr;
        std::size_t index_ = 0;
    };

    std::string_view method() const noexcept { return slice(method_); }
    // The request target as sent, query included, not decoded.
    std::string_view target() const noexcept { return slice(target_); }
    // 10 for HTTP/1.0, 11 for HTTP/1.1.
    unsigned version() const noexcept { return version_; }

    std::size_t header_count() const noexcept { return fields_.size(); }
    HeaderView header(std::size_t i) const noexcept { return {slice(fields_[i].name), slice(fields_[i].value)}; }
    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, fields_.size()}; }
    // The first field with this name (ASCII case-insensitive).
    std::optional<std::string_view> find(std::string_view name) const noexcept;
    // Every value of the field `name` in received order, joined with commas
    // (as a list-valued field sent on several lines reads).
    std::string joined_values(std::string_view name) const;
    // The field indices with equal names (ASCII case-insensitive) brought
    // together: names in order of first appearance, each name's fields in
    // received order. Linear in the field count, however many there are.
    std::vector<std::uint32_t> grouped_by_name() const;

    // From the version and the Connection field.
    bool keep_alive() const noexcept { return keep_alive_; }
    // An HTTP/1.1 request carrying an Upgrade field.
    bool wants_upgrade() const noexcept { return wants_upgrade_; }
    bool expects_continue() const noexcept { return expects_continue_; }
    bool chunked() const noexcept { return chunked_; }
    std::optional<std::uint64_t> content_length() const noexcept { return content_length_; }

    // Builders, used by the parser and by tests that make requests by hand.
    void set_request_line(std::string_view method, std::string_view target, unsigned version);
    void add_header(std::string_view name, std::string_view value);
    void set_keep_alive(bool v) noexcept { keep_alive_ = v; }
    void set_wants_upgrade(bool v) noexcept { wants_upgrade_ = v; }
    void set_expects_continue(bool v) noexcept { expects_continue_ = v; }
    void set_framing(bool chunked, std::optional<std::uint64_t> content_length) noexcept {
        chunked_ = chunked;
        content_length_ = content_length;
    }
    void reserve(std::size_t text_bytes, std::size_t fields);

private:
    struct Slice {
        std::uint32_t pos = 0;
        std::uint32_t len = 0;
    };
    struct Field {
        Slice name;
        Slice value;
    };

    std::string_view slice(Slice s) const noexcept { return std::string_view(text_).substr(s.pos, s.len); }
    Slice append(std::string_view bytes);

    std::string text_;
    std::vector<Field> fields_;
    Slice method_;
    Slice target_;
    std::optional<std::uint64_t> content_length_;
    unsigned version_ = 11;
    bool keep_alive_ = true;
    bool wants_upgrade_ = false;
    bool expects_continue_ = false;
    bool chunked_ = false;
};

// Where a request body comes from: the connection that read the head, or
// memory for requests built by hand.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // Appends between 1 and `max` (> 0) bytes of body to `out`, or returns 0
    // once the body has ended.
    virtual asio::awaitable<quelm_base::Result<std::size_t, BodyError>> read_some(std::string& out, std::size_t max) = 0;
    virtual bool finished() const noexcept = 0;
    // Bytes the body still has to deliver, when declared (Content-Length).
    virtual std::optional<std::uint64_t> length_hint() const noexcept { return std::nullopt; }
    // Changes whenever the stream stops serving the body it served before; a
    // reader made under another generation is refused.
    virtual std::uint64_t generation() const noexcept { return 0; }
};

// Move-only handle on a request body. A body read from a connection can be
// read only while the handler's task for that request runs: the connection
// itself resumes reading afterwards, and a later read reports `detached`.
class BodyReader {
public:
    // An empty body.
    BodyReader() = default;
    BodyReader(std::shared_ptr<BodyStream> stream, std::uint64_t generation) noexcept
        : stream_(std::move(stream)), generation_(generation) {}
    static BodyReader from_memory(std::string bytes);

    BodyReader(BodyReader&&) noexcept = default;
    BodyReader& operator=(BodyReader&&) noexcept = default;
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;

    // Appends the next piece (at most `max` bytes) to `out`; 0 at the end.
    asio::awaitable<quelm_base::Result<std::size_t, BodyError>> read_some(std::string& out,
                                                                           std::size_t max = 64 * 1024);
    // The whole remaining body; too_large once it exceeds `limit` bytes
    // (no_body_limit: never). The
    // buffer is pre-sized from `size_hint`, or from the declared length when
    // that is 0, never beyond max_body_presize.
    asio::awaitable<quelm_base::Result<std::string, BodyError>> read_all(std::uint64_t limit = max_buffered_body,
                                                                          std::uint64_t size_hint = 0);
    bool finished() const noexcept;

private:
    std::shared_ptr<BodyStream> stream_;
    std::uint64_t generation_ = 0;
};

// What a handler receives: the head, and the body still unread.
struct IncomingRequest {
    RequestHead head;
    BodyReader body;
};

}  // namespace quelm_core

template <>
struct boost::system::is_error_code_enum<quelm_core::BodyError> : std::true_type {};
