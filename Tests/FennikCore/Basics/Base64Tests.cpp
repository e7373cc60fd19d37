#include "Basics/Base64.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

using namespace fennik;

namespace {

std::string encoded(std::string_view text) {
    return base64Encoded(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The test vectors of RFC 4648, section 10: every padding case.
TEST(Base64Test, StandardVectors) {
    EXPECT_EQ(encoded(""), "");
    EXPECT_EQ(encoded("f"), "Zg==");
    EXPECT_EQ(encoded("fo"), "Zm8=");
    EXPECT_EQ(encoded("foo"), "Zm9v");
    EXPECT_EQ(encoded("foob"), "Zm9vYg==");
    EXPECT_EQ(encoded("fooba"), "Zm9vYmE=");
    EXPECT_EQ(encoded("foobar"), "Zm9vYmFy");
}

// High bytes reach the last two letters of the alphabet ("+" and "/", not the
// URL-safe "-" and "_"), and a long input has no line breaks.
TEST(Base64Test, FullAlphabetWithoutLineBreaks) {
    EXPECT_EQ(base64Encoded(std::vector<uint8_t>{0xFB, 0xFF, 0xBF}), "+/+/");
    EXPECT_EQ(base64Encoded(std::vector<uint8_t>{0x00, 0x10, 0x83, 0x10, 0x51, 0x87}), "ABCDEFGH");
    std::vector<uint8_t> big(3000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    const std::string text = base64Encoded(big);
    EXPECT_EQ(text.size(), 4000u);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
}

} // namespace
