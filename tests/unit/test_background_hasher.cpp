// Hashing on the second thread: the same BLAKE2b-512 as hashing the whole at once, whatever the
// pieces, whether the thread runs or not, and an early end that leaves no thread behind.
#include "BackgroundHasher.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const size_t kSlot = BackgroundHasher::kSlotBytes;
const size_t kRing = BackgroundHasher::kSlotCount * BackgroundHasher::kSlotBytes;

std::vector<unsigned char> patterned(size_t length) {
    std::vector<unsigned char> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 131 + i / 977);
    return bytes;
}

std::string hex(const unsigned char* hash) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < MINISIGN_HASH_BYTES; ++i) {
        text += digits[hash[i] >> 4];
        text += digits[hash[i] & 15];
    }
    return text;
}

std::string wholeHash(const std::vector<unsigned char>& bytes) {
    unsigned char hash[MINISIGN_HASH_BYTES];
    EXPECT_EQ(crypto_generichash(hash, sizeof hash, bytes.data(), bytes.size(), nullptr, 0), 0);
    return hex(hash);
}

struct Stream {
    const char* name;
    size_t length;
    std::vector<size_t> pieces;  // repeated until the stream is fed
};

class BackgroundHasherStreams : public ::testing::TestWithParam<bool> {};

TEST_P(BackgroundHasherStreams, GiveTheHashOfTheWhole) {
    const bool background = GetParam();
    const Stream streams[] = {
        {"nothing", 0, {1}},
        {"one byte", 1, {1}},
        {"one slot exactly", kSlot, {kSlot}},
        {"one slot and a byte", kSlot + 1, {kSlot + 1}},
        {"the whole ring in one piece", kRing, {kRing}},
        {"more than the ring in one piece", 2 * kRing + 7, {2 * kRing + 7}},
        {"receives of 1500 bytes", 3 * kRing + 123, {1500}},
        {"batches as the transfer gives them", 5 * kRing + 1, {65536 + 1499, 65536, 1, 65536 + 17}},
        {"pieces across slot edges", 2 * kRing, {kSlot - 1, 2, kSlot + 3, 0, 5}},
    };
    for (const Stream& stream : streams) {
        SCOPED_TRACE(stream.name);
        const std::vector<unsigned char> bytes = patterned(stream.length);
        BackgroundHasher hasher(background);
        ASSERT_TRUE(hasher.ready());
        EXPECT_EQ(hasher.inBackground(), background);
        size_t offset = 0;
        for (size_t turn = 0; offset < bytes.size(); ++turn) {
            size_t piece = std::min(stream.pieces[turn % stream.pieces.size()], bytes.size() - offset);
            ASSERT_TRUE(hasher.update(bytes.data() + offset, piece));
            offset += piece;
        }
        unsigned char hash[MINISIGN_HASH_BYTES];
        ASSERT_TRUE(hasher.finish(hash));
        EXPECT_EQ(hex(hash), wholeHash(bytes));
        EXPECT_FALSE(hasher.inBackground());
        EXPECT_FALSE(hasher.finish(hash)) << "the hash is written once";
        EXPECT_FALSE(hasher.update("x", 1)) << "nothing is hashed after the end";
    }
}

INSTANTIATE_TEST_SUITE_P(BackgroundAndInline, BackgroundHasherStreams, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "InBackground" : "Inline");
                         });

// A refused piece leaves a hole in the stream: no hash comes of it.
TEST(BackgroundHasher, RefusedPieceFailsTheHash) {
    for (bool background : {true, false}) {
        BackgroundHasher hasher(background);
        EXPECT_TRUE(hasher.update(nullptr, 0));
        EXPECT_TRUE(hasher.update("ab", 2));
        EXPECT_FALSE(hasher.update(nullptr, 1));
        unsigned char hash[MINISIGN_HASH_BYTES];
        EXPECT_FALSE(hasher.finish(hash));
    }
}

// A transfer that fails leaves the hasher unfinished, with slots queued: the destructor ends and
// joins the thread (a thread left running would outlive the buffers it reads).
TEST(BackgroundHasher, EndsItsThreadWhenDestroyedUnfinished) {
    const std::vector<unsigned char> bytes = patterned(3 * kRing + 11);
    for (size_t fed : {size_t(0), size_t(1), kSlot, bytes.size()}) {
        BackgroundHasher hasher;
        ASSERT_TRUE(hasher.inBackground());
        ASSERT_TRUE(hasher.update(bytes.data(), fed));
    }
}

}  // namespace
