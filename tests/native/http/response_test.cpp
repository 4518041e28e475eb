#include "http/response.hpp"

#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <sstream>

#include <string>
#include <vector>

namespace {

using quelm_http::HttpResponse;
using quelm_http::WireResponse;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

HeaderList headers_of(const WireResponse& wire) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : wire) out.emplace_back(name, value);
    return out;
}

void expect_fallback(const WireResponse& wire) {
    EXPECT_EQ(wire.result_int(), 500u);
    EXPECT_TRUE(headers_of(wire).empty());
    EXPECT_EQ(wire.body().view(), "Internal Server Error");
}

TEST(http_response_test, canned_answers_convert_with_static_bodies) {
    struct Case {
        HttpResponse response;
        unsigned status;
        std::string_view body;
    };
    for (auto& c : std::vector<Case>{{HttpResponse::not_found(), 404, "{\"detail\":\"Not Found\"}"},
                                     {HttpResponse::internal_error(), 500, "{\"detail\":\"Internal Server Error\"}"}}) {
        EXPECT_TRUE(c.response.body.is_static());
        const char* data = c.response.body.view().data();
        auto wire = quelm_http::into_wire_response(std::move(c.response));
        EXPECT_EQ(wire.result_int(), c.status);
        EXPECT_EQ(wire.body().view(), c.body);
        EXPECT_EQ(wire.body().view().data(), data) << "canned body was copied";
        EXPECT_EQ(headers_of(wire), (HeaderList{{"content-type", "application/json"}}));
    }
    EXPECT_EQ(quelm_http::not_found_body.size(), 22u);
    EXPECT_EQ(quelm_http::internal_error_body.size(), 34u);
}

TEST(http_response_test, invalid_parts_fall_back_to_plain_500) {
    struct Case {
        const char* what;
        HttpResponse response;
    };
    std::vector<Case> cases;
    cases.push_back({"status 99", HttpResponse::with_status(99)});
    cases.push_back({"status 1000", HttpResponse::with_status(1000)});
    cases.push_back({"line feed in value", HttpResponse::with_status(200).header("x-a", "a\nb")});
    cases.push_back({"carriage return in value", HttpResponse::with_status(200).header("x-a", "a\rb")});
    cases.push_back({"NUL in value", HttpResponse::with_status(200).header("x-a", std::string("a\0b", 3))});
    cases.push_back({"DEL in value", HttpResponse::with_status(200).header("x-a", "a\x7f")});
    cases.push_back({"space in name", HttpResponse::with_status(200).header("x a", "b")});
    cases.push_back({"colon in name", HttpResponse::with_status(200).header("x:a", "b")});
    cases.push_back({"empty name", HttpResponse::with_status(200).header("", "b")});
    cases.push_back({"valid then invalid", HttpResponse::not_found().header("bad\n", "b")});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_fallback(quelm_http::into_wire_response(std::move(c.response)));
    }
}

TEST(http_response_test, valid_parts_pass_through_in_order) {
    auto response = HttpResponse::with_status(201)
                        .header("content-type", "text/plain")
                        .header("X-Multi", "1")
                        .header("x-multi", "2\t3")
                        .header("x-obs", "caf\xc3\xa9")
                        .json("[1]");
    auto wire = quelm_http::into_wire_response(std::move(response));
    EXPECT_EQ(wire.result_int(), 201u);
    EXPECT_EQ(wire.body().view(), "[1]");
    // json() appends a second content-type rather than replacing the first.
    EXPECT_EQ(headers_of(wire), (HeaderList{{"content-type", "text/plain"},
                                           {"X-Multi", "1"},
                                           {"x-multi", "2\t3"},
                                           {"x-obs", "caf\xc3\xa9"},
                                           {"content-type", "application/json"}}));
}

TEST(http_response_test, status_only_response_has_empty_body) {
    for (unsigned status : {100u, 204u, 999u}) {
        auto wire = quelm_http::into_wire_response(HttpResponse::with_status(static_cast<std::uint16_t>(status)));
        EXPECT_EQ(wire.result_int(), status);
        EXPECT_TRUE(wire.body().view().empty());
        EXPECT_TRUE(headers_of(wire).empty());
    }
}

TEST(http_response_test, json_copies_the_given_bytes) {
    std::string source = "{\"a\":1}";
    auto response = HttpResponse::with_status(200).json(source);
    source[2] = 'z';
    EXPECT_EQ(response.body.view(), "{\"a\":1}");
    EXPECT_FALSE(response.body.is_static());
}

}  // namespace

namespace {

std::string serialise(WireResponse wire) {
    wire.prepare_payload();
    std::ostringstream out;
    out << wire;
    return out.str();
}

TEST(wire_response_test, serialises_headers_in_application_order) {
    auto response = HttpResponse::with_status(201).header("set-cookie", "a=1").header("x-b", "2").header(
        "Set-Cookie", "c=3");
    EXPECT_EQ(serialise(quelm_http::into_wire_response(std::move(response).json("[1]"))),
              "HTTP/1.1 201 Created\r\nset-cookie: a=1\r\nx-b: 2\r\nSet-Cookie: c=3\r\n"
              "content-type: application/json\r\ncontent-length: 3\r\n\r\n[1]");
}

TEST(wire_response_test, unknown_status_gets_empty_reason) {
    EXPECT_EQ(serialise(quelm_http::into_wire_response(HttpResponse::with_status(299))),
              "HTTP/1.1 299 \r\ncontent-length: 0\r\n\r\n");
}

}  // namespace
