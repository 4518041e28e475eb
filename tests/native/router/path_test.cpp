// Path normalisation, template parsing and parameter slicing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router/params.hpp"
#include "router/path.hpp"

namespace {

using quelm_router::normalize_path;
using quelm_router::Param;
using quelm_router::parse_template;
using quelm_router::Segment;
using quelm_router::SegmentKind;

TEST(normalize_path, strips_one_slash_at_each_end) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // Only one slash comes off each end, so doubled slashes keep their inner one. "//" becomes "/"
    // and "/users//" becomes "users/", and these results differ from those of their single-slash
    // forms.
    const Case cases[] = {
        {"", ""},          {"/", ""},         {"//", "/"},          {"a", "a"},
        {"/users", "users"}, {"/users/", "users"}, {"users/", "users"}, {"/users//", "users/"},
        {"//a", "/a"},     {"a//", "a/"},     {"/a/b/", "a/b"},      {"a/", "a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_path(c.in), c.out) << "input: '" << c.in << "'";
    }
}

TEST(parse_template, splits_static_text_parameters_and_catch_alls) {
    using K = SegmentKind;
    struct Case {
        std::string_view tmpl;
        std::vector<Segment> segments;
    };
    // Brace text up to the first colon becomes the name. "pathlike" after the colon gives a
    // CatchAll while "pat" and "b:path" give a Param. The name runs to the first closing brace, so
    // "{a{b}" names "a{b", and a later stray "}" stays static text. An unclosed "{" begins a
    // static segment of its own, as in "{x}/{b", where "/" and "{b" stay separate.
    const Case cases[] = {
        {"", {}},
        {"users", {{K::Static, "users"}}},
        {"users/{id}", {{K::Static, "users/"}, {K::Param, "id"}}},
        {"users/{id}/posts", {{K::Static, "users/"}, {K::Param, "id"}, {K::Static, "/posts"}}},
        {"items/{id:int}", {{K::Static, "items/"}, {K::Param, "id"}}},
        {"{key:uuid}", {{K::Param, "key"}}},
        {"files/{rest:path}", {{K::Static, "files/"}, {K::CatchAll, "rest"}}},
        {"{rest:pathlike}", {{K::CatchAll, "rest"}}},
        {"{rest:pat}", {{K::Param, "rest"}}},
        {"{a:b:path}", {{K::Param, "a"}}},
        {"{}", {{K::Param, ""}}},
        {"{:int}", {{K::Param, ""}}},
        {"{:path}", {{K::CatchAll, ""}}},
        {"{a}{b}", {{K::Param, "a"}, {K::Param, "b"}}},
        {"{a{b}", {{K::Param, "a{b"}}},
        {"{x}}", {{K::Param, "x"}, {K::Static, "}"}}},
        {"{b", {{K::Static, "{b"}}},
        {"{x}/{b", {{K::Param, "x"}, {K::Static, "/"}, {K::Static, "{b"}}},
        {"a}b", {{K::Static, "a}b"}}},
        {"f/{name}.json", {{K::Static, "f/"}, {K::Param, "name"}, {K::Static, ".json"}}},
    };
    for (const Case& c : cases) {
        // Every failing expectation below then names the template being parsed.
        SCOPED_TRACE(std::string("template: '") + std::string(c.tmpl) + "'");
        const std::vector<Segment> got = parse_template(c.tmpl);
        ASSERT_EQ(got.size(), c.segments.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.segments[i].kind) << "segment " << i;
            EXPECT_EQ(got[i].text, c.segments[i].text) << "segment " << i;
        }
    }
}

TEST(param_value, slices_the_path_and_clips_out_of_range_offsets) {
    struct Case {
        Param param;
        std::string_view path;
        std::string_view value;
    };
    // Offsets are clipped, not rejected. A length running past the end is cut to what remains, so
    // offset 3 of "users" gives "rs". A start at or beyond the end gives an empty value.
    const Case cases[] = {
        {{"id", 6, 2}, "users/42/posts", "42"},
        {{"id", 0, 5}, "users", "users"},
        {{"id", 3, 10}, "users", "rs"},
        {{"id", 5, 1}, "users", ""},
        {{"id", 9, 1}, "users", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.param.value(c.path), c.value) << c.param.start << "+" << c.param.len << " of " << c.path;
    }
}

}  // namespace
