// Request head storage and the body reader.
#include "core/request.hpp"

#include "base/ascii.hpp"
#include "base/error_category.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace quelm_core {

namespace {

using quelm_base::Err;

// Most bytes read_all() asks for in one read.
constexpr std::uint64_t read_all_piece = 256 * 1024;
// Up to this many fields, grouped_by_name() compares names pairwise.
constexpr std::uint32_t max_grouped_by_scan = 32;

// Hashes each byte after ASCII lowercasing, so names that differ only in letter case hash alike,
// as CaseBlindEqual requires for them to share a map slot.
struct CaseBlindHash {
    std::size_t operator()(std::string_view s) const noexcept {
        std::size_t h = 14695981039346656037ull;
        for (const char c : s) h = (h ^ static_cast<unsigned char>(quelm_base::to_lower(c))) * 1099511628211ull;
        return h;
    }
};

struct CaseBlindEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept { return quelm_base::iequals(a, b); }
};

// A body held in memory, for requests made without a connection.
class MemoryBody final : public BodyStream {
public:
    explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}

    // Copies the next min(max, unread) bytes; at the end it appends nothing and returns 0, which
    // callers take as end of body.
    asio::awaitable<quelm_base::Result<std::size_t, BodyError>> read_some(std::string& out, std::size_t max) override {
        const std::size_t n = std::min(max, bytes_.size() - pos_);
        out.append(bytes_, pos_, n);
        pos_ += n;
        co_return n;
    }

    bool finished() const noexcept override { return pos_ == bytes_.size(); }
    // Reports the bytes not yet read, so read_all() can size its buffer from what is left rather
    // than from the whole body.
    std::optional<std::uint64_t> length_hint() const noexcept override { return bytes_.size() - pos_; }

private:
    std::string bytes_;
    // Offset of the first unread byte in bytes_, never beyond bytes_.size().
    std::size_t pos_ = 0;
};

}  // namespace

std::string_view to_string(BodyError error) noexcept {
    switch (error) {
        case BodyError::too_large: return "request body too large";
        case BodyError::malformed: return "malformed request body";
        case BodyError::incomplete: return "connection closed before the request body ended";
        case BodyError::io_error: return "I/O error while reading the request body";
        case BodyError::detached: return "request body is no longer readable";
    }
    // Reached only for a value outside the listed enumerators, such as an integer cast to
    // BodyError.
    return "unknown body error";
}

namespace {

constexpr char body_category_name[] = "quelm.body";

}  // namespace

boost::system::error_code make_error_code(BodyError e) noexcept {
    return quelm_base::make_enum_error_code<BodyError, body_category_name>(e);
}

// Linear scan in received order, so a repeated field yields its first value.
std::optional<std::string_view> RequestHead::find(std::string_view name) const noexcept {
    for (const auto& f : fields_) {
        if (quelm_base::iequals(slice(f.name), name)) return slice(f.value);
    }
    return std::nullopt;
}

std::string RequestHead::joined_values(std::string_view name) const {
    std::string joined;
    for (const auto& f : fields_) {
        if (!quelm_base::iequals(slice(f.name), name)) continue;
        if (!joined.empty()) joined += ',';
        joined += slice(f.value);
    }
    return joined;
}

// Small heads use the quadratic scan, large ones a hash map, and both give the same order: for
// names A, b, a, B it is 0, 2, 1, 3.
std::vector<std::uint32_t> RequestHead::grouped_by_name() const {
    const auto count = static_cast<std::uint32_t>(fields_.size());
    std::vector<std::uint32_t> order;
    order.reserve(count);
    if (count <= max_grouped_by_scan) {
        // Few fields: pairwise comparison beats building a table.
        std::vector<bool> taken(count, false);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (taken[i]) continue;
            const std::string_view name = slice(fields_[i].name);
            // Starts at i so that field i itself is emitted before later fields with the same
            // name.
            for (std::uint32_t j = i; j < count; ++j) {
                if (taken[j] || (j != i && !quelm_base::iequals(name, slice(fields_[j].name)))) continue;
                taken[j] = true;
                order.push_back(j);
            }
        }
        return order;
    }
    // Each field gets the number of its name's group (groups numbered by
    // first appearance), then a counting sort by group keeps received order
    // within each.
    std::unordered_map<std::string_view, std::uint32_t, CaseBlindHash, CaseBlindEqual> groups;
    // Keys are views into text_, which this const method does not change, so they stay valid while
    // the map is used.
    groups.reserve(count);
    std::vector<std::uint32_t> group_of(count);
    std::vector<std::uint32_t> starts;
    for (std::uint32_t i = 0; i < count; ++i) {
        // A name seen for the first time gets the next group number; an existing entry keeps its
        // number, and the field is counted in that group.
        const auto [it, fresh] = groups.try_emplace(slice(fields_[i].name), static_cast<std::uint32_t>(starts.size()));
        if (fresh) starts.push_back(0);
        group_of[i] = it->second;
        ++starts[it->second];
    }
    std::uint32_t at = 0;
    // Turns per-group counts into starting offsets: counts 2 and 1 become starts 0 and 2, with at
    // ending at 3.
    for (std::uint32_t& start : starts) at += std::exchange(start, at);
    order.resize(count);
    // Fields are visited in received order, so each group's slots fill in that order.
    for (std::uint32_t i = 0; i < count; ++i) order[starts[group_of[i]]++] = i;
    return order;
}

// Offsets are stored instead of views, so later appends that reallocate text_ leave earlier slices
// valid.
RequestHead::Slice RequestHead::append(std::string_view bytes) {
    Slice s{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(bytes.size())};
    text_.append(bytes);
    return s;
}

void RequestHead::set_request_line(std::string_view method, std::string_view target, unsigned version) {
    method_ = append(method);
    target_ = append(target);
    version_ = version;
    // The defaults for the version; a Connection field may change them.
    keep_alive_ = version >= 11;
}

void RequestHead::add_header(std::string_view name, std::string_view value) {
    Field f;
    f.name = append(name);
    f.value = append(value);
    fields_.push_back(f);
}

void RequestHead::reserve(std::size_t text_bytes, std::size_t fields) {
    text_.reserve(text_bytes);
    fields_.reserve(fields);
}

BodyReader BodyReader::from_memory(std::string bytes) {
    // An empty body needs no stream; the default reader reports finished and reads 0 at once.
    if (bytes.empty()) return {};
    // Generation 0 matches MemoryBody, which keeps BodyStream's default generation() of 0.
    return BodyReader(std::make_shared<MemoryBody>(std::move(bytes)), 0);
}

bool BodyReader::finished() const noexcept { return !stream_ || stream_->finished(); }

asio::awaitable<quelm_base::Result<std::size_t, BodyError>> BodyReader::read_some(std::string& out, std::size_t max) {
    // No stream means an empty body, so this is end of body, not an error.
    if (!stream_) co_return std::size_t{0};
    // Checked before the max == 0 case, so even a zero-sized read by a reader that outlived its
    // request reports detached.
    if (stream_->generation() != generation_) co_return Err{BodyError::detached};
    // BodyStream::read_some requires max > 0, so a zero request never reaches the stream.
    if (max == 0) co_return std::size_t{0};
    co_return co_await stream_->read_some(out, max);
}

asio::awaitable<quelm_base::Result<std::string, BodyError>> BodyReader::read_all(std::uint64_t limit,
                                                                                std::uint64_t size_hint) {
    std::string out;
    if (!stream_) co_return out;
    const std::uint64_t hint = size_hint != 0 ? size_hint : stream_->length_hint().value_or(0);
    // For example, a declared length of 5 MiB with the default limit reserves only
    // max_body_presize, 1 MiB.
    const std::uint64_t presize = std::min<std::uint64_t>({hint, limit, max_body_presize});
    if (presize > 0) out.reserve(static_cast<std::size_t>(presize));
    for (;;) {
        // One byte beyond the limit is enough to know it was exceeded; the
        // sum saturates, so that no_body_limit leaves room for any body.
        const std::uint64_t left = limit - std::min<std::uint64_t>(limit, out.size());
        // With limit 10 and 10 bytes held, left is 0 and room is 1; one more byte makes the size
        // 11 and gives too_large.
        const std::uint64_t room = left == no_body_limit ? left : left + 1;
        const std::size_t max = static_cast<std::size_t>(std::min<std::uint64_t>(room, read_all_piece));
        auto got = co_await read_some(out, max);
        if (!got) co_return Err{got.error()};
        // Tested before the zero-read check, so a body over the limit fails even when it has just
        // ended.
        if (out.size() > limit) co_return Err{BodyError::too_large};
        if (got.value() == 0) co_return out;
    }
}

}  // namespace quelm_core
