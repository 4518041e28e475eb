// RequestHead storage and the BodyReader contract.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/request.hpp"
#include "test_support.hpp"

namespace {

using quelm_core::BodyError;
using quelm_core::BodyReader;
using quelm_core::BodyStream;
using quelm_core::RequestHead;
using quelm_test::run_sync;

// Yields its bytes in fixed pieces and can be told it moved on.
class PiecewiseBody final : public BodyStream {
public:
    // The piece size caps every read, so a piece of 3 over "hello world" hands out 3, 3, 3 and 2
    // bytes; a piece of 0 would return 0 on every call without moving.
    PiecewiseBody(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}

    boost::asio::awaitable<quelm_base::Result<std::size_t, BodyError>> read_some(std::string& out,
                                                                                 std::size_t max) override {
        // Counted before anything else, so calls that return zero bytes at the end are counted
        // too.
        ++reads;
        // The smallest of the piece size, the caller's max and what is left; once pos_ reaches the
        // end this is 0, which is how the stream reports that it has no more bytes.
        const std::size_t n = std::min({piece_, max, bytes_.size() - pos_});
        out.append(bytes_, pos_, n);
        pos_ += n;
        co_return n;
    }
    // Empty input reports finished from the start.
    bool finished() const noexcept override { return pos_ == bytes_.size(); }
    std::uint64_t generation() const noexcept override { return generation_; }
    // Reports `declared` as the length hint; left unset, the reader has no declared length to
    // presize from.
    std::optional<std::uint64_t> length_hint() const noexcept override { return declared; }

    // Makes every reader built with the earlier value of generation() stale.
    void advance_generation() { ++generation_; }
    int reads = 0;
    std::optional<std::uint64_t> declared;

private:
    std::string bytes_;
    std::size_t piece_;
    std::size_t pos_ = 0;
    // Readers take their generation from generation() at construction, so what matters is that
    // advance_generation changes it.
    std::uint64_t generation_ = 7;
};

TEST(request_head_test, builder_keeps_text_and_order) {
    RequestHead head;
    head.set_request_line("POST", "/p?q", 10);
    head.add_header("B", "2");
    head.add_header("a", "1");
    head.add_header("b", "3");
    EXPECT_EQ(head.method(), "POST");
    EXPECT_EQ(head.target(), "/p?q");
    EXPECT_EQ(head.version(), 10u);
    // Version 10 with no Connection header does not keep the connection alive.
    EXPECT_FALSE(head.keep_alive());
    ASSERT_EQ(head.header_count(), 3u);
    EXPECT_EQ(head.header(2).name, "b");
    EXPECT_EQ(head.header(2).value, "3");
    // find matches names without regard to case and returns the first match, so "b" finds the
    // value of "B", not that of the later "b".
    EXPECT_EQ(head.find("b"), std::optional<std::string_view>("2"));

    // Moving keeps the views valid: they index the moved buffer.
    RequestHead moved = std::move(head);
    std::string joined;
    // Iteration yields each name in its received case, in received order.
    for (const auto h : moved) joined.append(h.name).append("=").append(h.value).append(";");
    EXPECT_EQ(joined, "B=2;a=1;b=3;");
}

// Names (any case) in order of first appearance, values in received order;
// `expected` lists "name=value" as grouped.
struct GroupingCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> expected;
};

// Repeat r uses "x-f" when r is even and "X-F" when odd, so each name recurs in alternating case;
// distinct 2, repeats 2 gives x-f0=0, x-f1=0, X-F0=1, X-F1=1.
std::vector<std::pair<std::string, std::string>> many_fields(int distinct, int repeats) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (int r = 0; r < repeats; ++r) {
        for (int i = 0; i < distinct; ++i) {
            fields.emplace_back((r % 2 ? "X-F" : "x-f") + std::to_string(i), std::to_string(r));
        }
    }
    return fields;
}

// The same pairs grouped by name: for distinct 2, repeats 2 it yields x-f0=0, X-F0=1, x-f1=0,
// X-F1=1, names in first-appearance order and values in repeat order.
std::vector<std::string> many_grouped(int distinct, int repeats) {
    std::vector<std::string> out;
    for (int i = 0; i < distinct; ++i) {
        for (int r = 0; r < repeats; ++r) out.push_back((r % 2 ? "X-F" : "x-f") + std::to_string(i) + "=" + std::to_string(r));
    }
    return out;
}

TEST(request_head_test, fields_grouped_by_name_in_order_of_first_appearance) {
    for (const GroupingCase& c : {
             // In small_mixed, A is seen before b and C, so every A/a field comes first with its
             // values 1, 3, 6 as received, then b/B, then C.
             GroupingCase{"none", {}, {}},
             GroupingCase{"small_mixed",
                          {{"A", "1"}, {"b", "2"}, {"a", "3"}, {"C", "4"}, {"B", "5"}, {"a", "6"}},
                          {"A=1", "a=3", "a=6", "b=2", "B=5", "C=4"}},
             // Past the pairwise scan: the table takes over, with the same answer.
             GroupingCase{"many_interleaved", many_fields(40, 3), many_grouped(40, 3)},
             GroupingCase{"many_distinct", many_fields(7000, 1), many_grouped(7000, 1)},
             GroupingCase{"one_name_many_times", many_fields(1, 100), many_grouped(1, 100)},
         }) {
        SCOPED_TRACE(c.name);
        RequestHead head;
        head.set_request_line("GET", "/", 11);
        for (const auto& [name, value] : c.fields) head.add_header(name, value);
        std::vector<std::string> grouped;
        // grouped_by_name returns indices into the header list rather than entries, so each is
        // looked up through header(i).
        for (const std::uint32_t i : head.grouped_by_name()) {
            grouped.push_back(std::string(head.header(i).name) + "=" + std::string(head.header(i).value));
        }
        EXPECT_EQ(grouped, c.expected);
    }
}

TEST(body_reader_test, empty_reader_reads_nothing) {
    // A default reader has no stream: it is finished at once, read_all yields an empty string and
    // read_some yields 0.
    BodyReader reader;
    EXPECT_TRUE(reader.finished());
    auto all = run_sync(reader.read_all());
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all.value(), "");
    std::string out;
    auto some = run_sync(reader.read_some(out));
    ASSERT_TRUE(some.ok());
    EXPECT_EQ(some.value(), 0u);
}

TEST(body_reader_test, read_all_collects_every_piece) {
    auto stream = std::make_shared<PiecewiseBody>("hello world", 3);
    // The reader keeps the generation current at construction; a later mismatch detaches it.
    BodyReader reader(stream, stream->generation());
    // The limit 100 is above the 11 bytes; with pieces of 3 the stream is read 3, 3, 3 and 2
    // bytes, then once more to see the 0 that ends it.
    auto all = run_sync(reader.read_all(100));
    ASSERT_TRUE(all.ok()) << to_string(all.error());
    EXPECT_EQ(all.value(), "hello world");
    EXPECT_TRUE(reader.finished());
    EXPECT_EQ(stream->reads, 5);  // four pieces and the end
}

TEST(body_reader_test, declared_length_presizes_within_the_cap) {
    // Each row bounds the capacity of the collected string: with no declared length at most 1 <<
    // 16; with 5000 declared under the limit at least 5000; with 2^40 declared under a 2^41 limit
    // between max_body_presize and twice that, though only 3 bytes arrive.
    struct Row {
        std::optional<std::uint64_t> declared;
        std::uint64_t limit;
        std::size_t min_capacity;
        std::size_t max_capacity;
    };
    // A declared length far beyond what arrives must not be reserved in full.
    for (const Row row : {Row{std::nullopt, 100, 0, 1u << 16}, Row{5000, 1u << 20, 5000, 1u << 16},
                          Row{std::uint64_t(1) << 40, std::uint64_t(1) << 41, quelm_core::max_body_presize,
                              2 * quelm_core::max_body_presize}}) {
        auto stream = std::make_shared<PiecewiseBody>("abc", 3);
        stream->declared = row.declared;
        BodyReader reader(stream, stream->generation());
        auto all = run_sync(reader.read_all(row.limit));
        ASSERT_TRUE(all.ok());
        EXPECT_EQ(all.value(), "abc");
        EXPECT_GE(all.value().capacity(), row.min_capacity);
        EXPECT_LE(all.value().capacity(), row.max_capacity);
    }
}

TEST(body_reader_test, explicit_size_hint_wins_and_is_capped) {
    auto stream = std::make_shared<PiecewiseBody>("abc", 3);
    stream->declared = 3;
    BodyReader reader(stream, stream->generation());
    // The second argument is an explicit size hint of 2^40; it takes precedence over the declared
    // 3, so the capacity reaches max_body_presize while staying below twice that.
    auto all = run_sync(reader.read_all(std::uint64_t(1) << 40, std::uint64_t(1) << 40));
    ASSERT_TRUE(all.ok());
    EXPECT_GE(all.value().capacity(), quelm_core::max_body_presize);
    EXPECT_LE(all.value().capacity(), 2 * quelm_core::max_body_presize);
}

TEST(body_reader_test, read_all_limit_boundaries) {
    struct Row {
        std::uint64_t limit;
        bool ok;
    };
    // The body has 11 bytes: a limit of 11 admits it exactly, 10 and 0 fall one and eleven bytes
    // short and give too_large, and no_body_limit admits it.
    for (const Row row : {Row{11, true}, Row{10, false}, Row{0, false}, Row{quelm_core::no_body_limit, true}}) {
        auto stream = std::make_shared<PiecewiseBody>("hello world", 4);
        BodyReader reader(stream, stream->generation());
        auto all = run_sync(reader.read_all(row.limit));
        EXPECT_EQ(all.ok(), row.ok) << "limit " << row.limit;
        if (!all.ok()) {
            EXPECT_EQ(all.error(), BodyError::too_large);
        } else {
            EXPECT_EQ(all.value(), "hello world") << "limit " << row.limit;
        }
    }
}

TEST(body_reader_test, read_some_respects_max_and_reports_the_end) {
    BodyReader reader = BodyReader::from_memory("abcdef");
    std::string out;
    // max 4 takes "abcd"; the next call takes the remaining "ef" and returns 2; after that
    // read_some returns 0 and appends nothing.
    auto first = run_sync(reader.read_some(out, 4));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value(), 4u);
    auto second = run_sync(reader.read_some(out, 4));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value(), 2u);
    EXPECT_TRUE(reader.finished());
    auto end = run_sync(reader.read_some(out, 4));
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(end.value(), 0u);
    EXPECT_EQ(out, "abcdef");
}

TEST(body_reader_test, reader_of_an_older_generation_is_detached) {
    auto stream = std::make_shared<PiecewiseBody>("abc", 1);
    BodyReader reader(stream, stream->generation());
    std::string out;
    // With pieces of 1 this first read appends only "a".
    ASSERT_TRUE(run_sync(reader.read_some(out)).ok());
    stream->advance_generation();
    // Once the stream's generation has moved on, the reader fails with detached without calling
    // the stream, so reads stays at 1 and out is unchanged.
    auto late = run_sync(reader.read_some(out));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), BodyError::detached);
    EXPECT_EQ(stream->reads, 1);
    EXPECT_EQ(out, "a");
}

TEST(body_reader_test, error_texts) {
    EXPECT_EQ(to_string(BodyError::too_large), "request body too large");
    EXPECT_EQ(to_string(BodyError::incomplete), "connection closed before the request body ended");
    EXPECT_EQ(to_string(BodyError::detached), "request body is no longer readable");
}

}  // namespace
