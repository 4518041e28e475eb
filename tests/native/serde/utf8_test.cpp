// UTF-8 validity as the decoders apply it to every text.
#include "serde/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(utf8_test, refuses_overlong_surrogate_out_of_range_and_cut_sequences) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii, long enough to fill a whole block of sixty-four bytes..", true},
        {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", true},  // up to U+10FFFF
        {"\xc0\xaf", false},                  // overlong '/'
        {"\xe0\x80\xaf", false},              // overlong, three bytes
        {"\xf0\x80\x80\xaf", false},          // overlong, four bytes
        {"\xed\xa0\x80", false},              // U+D800, a surrogate
        {"\xf4\x90\x80\x80", false},          // above U+10FFFF
        {"\xff", false},
        {"ok \xe2\x9c", false},               // cut short
        {"\x80", false},                      // a continuation byte alone
        {std::string(100, 'a') + "\xc3", false},  // cut short after a long ASCII run
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quelm_serde::is_valid_utf8(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()),
                  c.valid)
            << c.text;
    }
}

}  // namespace
