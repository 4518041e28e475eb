/*
 * Checks the canned HttpResponse constructors, the head validator check_head and the json builder.
 * The first test confirms that each canned answer keeps its static body borrowed rather than
 * copied, carries its status and a single JSON content-type header, and pins the body texts. The
 * second feeds status codes and header bytes to check_head and expects the first problem found,
 * along with the index of the offending header. The third shows that json appends a second
 * content-type instead of replacing one, and that it owns a copy of its argument.
 */
#include "http/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quelm_http::HeadCheck;
using quelm_http::HttpResponse;

TEST(http_response_test, canned_answers_borrow_static_bodies) {
    struct Case {
        HttpResponse response;
        unsigned status;
        std::string_view body;
    };
    // Each canned answer is paired with the status and static body it must carry.
    for (auto& c : std::vector<Case>{{HttpResponse::not_found(), 404, quelm_http::not_found_body},
                                     {HttpResponse::bad_request(), 400, quelm_http::bad_request_body},
                                     {HttpResponse::not_implemented(), 501, quelm_http::not_implemented_body},
                                     {HttpResponse::internal_error(), 500, quelm_http::internal_error_body},
                                     {HttpResponse::hello(), 200, quelm_http::hello_body}}) {
        // is_borrowed being true means the body points at the static text itself, not at a copy of
        // it.
        EXPECT_TRUE(c.response.body.is_borrowed()) << "canned body was copied";
        EXPECT_EQ(c.response.body.view(), c.body);
        EXPECT_EQ(c.response.status, c.status);
        EXPECT_EQ(c.response.headers, (std::vector<quelm_http::Header>{{"content-type", "application/json"}}));
    }
    EXPECT_EQ(quelm_http::not_found_body, "{\"detail\":\"Not Found\"}");
    EXPECT_EQ(quelm_http::internal_error_body, "{\"detail\":\"Internal Server Error\"}");
    EXPECT_EQ(quelm_http::bad_request_body, "{\"detail\":\"Bad Request\"}");
    EXPECT_EQ(quelm_http::not_implemented_body, "{\"detail\":\"Not Implemented\"}");
}

TEST(http_response_test, check_head_names_the_first_problem) {
    struct Case {
        const char* what;
        HttpResponse response;
        HeadCheck::Problem problem;
        std::size_t index;
    };
    using P = HeadCheck::Problem;
    std::vector<Case> cases;
    // A status must have three digits: 99 and 1000 fail, while 100 and 999 pass further down the
    // list.
    cases.push_back({"status 99", HttpResponse::with_status(99), P::invalid_status, 0});
    cases.push_back({"status 1000", HttpResponse::with_status(1000), P::invalid_status, 0});
    cases.push_back({"line feed in value", HttpResponse::with_status(200).header("x-a", "a\nb"), P::invalid_header, 0});
    cases.push_back({"carriage return in value", HttpResponse::with_status(200).header("x-a", "a\rb"), P::invalid_header, 0});
    // Building the std::string with an explicit length of 3 keeps the embedded NUL, which a plain
    // literal argument would cut off.
    cases.push_back({"NUL in value", HttpResponse::with_status(200).header("x-a", std::string("a\0b", 3)),
                     P::invalid_header, 0});
    cases.push_back({"DEL in value", HttpResponse::with_status(200).header("x-a", "a\x7f"), P::invalid_header, 0});
    cases.push_back({"space in name", HttpResponse::with_status(200).header("x a", "b"), P::invalid_header, 0});
    cases.push_back({"colon in name", HttpResponse::with_status(200).header("x:a", "b"), P::invalid_header, 0});
    cases.push_back({"empty name", HttpResponse::with_status(200).header("", "b"), P::invalid_header, 0});
    // not_found() already carries content-type at index 0, so the bad name added after it is
    // reported at index 1.
    cases.push_back({"valid then invalid", HttpResponse::not_found().header("bad\n", "b"), P::invalid_header, 1});
    // A tab and bytes above 0x7f are accepted in a value, and 999 is accepted at the top of the
    // range; with no problem the index stays 0.
    cases.push_back({"tab, obs-text and bounds", HttpResponse::with_status(999).header("X-Multi", "2\t3").header(
                         "x-obs", "caf\xc3\xa9"), P::none, 0});
    cases.push_back({"lowest status", HttpResponse::with_status(100), P::none, 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HeadCheck check = quelm_http::check_head(c.response.status, c.response.headers);
        EXPECT_EQ(check.problem, c.problem);
        EXPECT_EQ(check.header_index, c.index);
        // The check converts to true only when no problem was found.
        EXPECT_EQ(static_cast<bool>(check), c.problem == P::none);
    }
}

TEST(http_response_test, json_appends_content_type_and_copies_the_bytes) {
    std::string source = "{\"a\":1}";
    auto response = HttpResponse::with_status(200).header("content-type", "text/plain").json(source);
    // Changing the source after json() shows that the body kept its own copy.
    source[2] = 'z';
    EXPECT_EQ(response.body.view(), "{\"a\":1}");
    EXPECT_FALSE(response.body.is_borrowed());
    EXPECT_EQ(response.headers, (std::vector<quelm_http::Header>{{"content-type", "text/plain"},
                                                                 {"content-type", "application/json"}}));
}

}  // namespace
