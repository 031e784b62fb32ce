/*
 * Checks SHA-256 against known digests, fed whole, in pieces and from a descriptor. The file test
 * takes its expected value from the in-memory hasher, so it rests on the known digests holding.
 */
#include "support/hash/sha256.h"
#include "support/testing/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace hash = support::hash;

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        std::string digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        hash::Sha256 whole;
        whole.update(c.input);
        EXPECT_EQ(whole.hex(), c.digest) << c.input.size() << " bytes";
        // Fed in uneven pieces, the digest is the same.
        hash::Sha256 pieces;
        // 1,000,000 bytes make 1287 pieces of 777 and a last one of a single byte, as substr cuts
        // the length at the end. The pieces thus end at ever different places within the hash's
        // 64-byte blocks.
        for (std::size_t at = 0; at < c.input.size(); at += 777) pieces.update(std::string_view(c.input).substr(at, 777));
        EXPECT_EQ(pieces.hex(), c.digest) << c.input.size() << " bytes in pieces";
    }
    hash::Sha256 raw;
    raw.update("abc");
    const auto bytes = raw.digest();
    // The raw digest holds the bytes in the order of the hex text: "ba78...15ad" starts with 0xba
    // and ends with 0xad.
    EXPECT_EQ(bytes.front(), 0xba);
    EXPECT_EQ(bytes.back(), 0xad);
}

TEST(Sha256, AFileLargerThanOneReadBlock) {
    support::testing::TempDir dir;
    std::string content;
    // Counting numbers keep the blocks different from each other, so one read twice, skipped or
    // swapped changes the digest. The odd five bytes aim at a short last read.
    for (int i = 0; content.size() < 3 * (1 << 20) + 5; ++i) content += std::to_string(i) + ",";
    support::testing::write_file(dir / "f", content);
    hash::Sha256 expected;
    expected.update(content);

    const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto digest = hash::sha256_of_fd(fd);
    ::close(fd);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, expected.hex());

    // A descriptor that cannot be read gives the system's error.
    const int writer = ::open((dir / "f").c_str(), O_WRONLY | O_CLOEXEC);
    const auto refused = hash::sha256_of_fd(writer);
    ::close(writer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::bad_file_descriptor);
}
