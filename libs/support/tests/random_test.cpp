#include "support/random.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

TEST(Hex, IsTwoLowerCaseDigitsPerByte) {
    const std::vector<std::pair<std::vector<unsigned char>, std::string>> cases = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x0f, 0xf0}, "0ff0"},
        {{0xde, 0xad, 0xbe, 0xef}, "deadbeef"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},
    };
    for (const auto& [bytes, hex] : cases) EXPECT_EQ(support::to_hex(bytes), hex) << hex;
}

TEST(RandomBytes, FillsFromTheSystemAndDiffersEachTime) {
    std::array<unsigned char, 32> a{}, b{};
    ASSERT_TRUE(support::random_bytes(a));
    ASSERT_TRUE(support::random_bytes(b));
    EXPECT_NE(a, b);
    std::array<unsigned char, 32> from_device{};
    ASSERT_TRUE(support::random_bytes(from_device, "/dev/urandom"));
    EXPECT_NE(from_device, (std::array<unsigned char, 32>{}));
}

TEST(RandomBytes, ADeviceThatEndsOrIsMissingFails) {
    std::array<unsigned char, 8> out{};
    const auto empty = support::random_bytes(out, "/dev/null");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), std::errc::io_error);
    const auto missing = support::random_bytes(out, "/nonexistent/urandom");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
