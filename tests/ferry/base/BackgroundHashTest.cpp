/*
 * Checks that BackgroundHash, given bytes through Feed and asked for the digest by Finish, agrees
 * with a plain Hasher over the same bytes. The expected digest is computed in one Update on the
 * calling thread, so it does not depend on queueing. The cases vary piece size, queue limit and
 * executor, then finish on another thread or drop the object with work pending.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ferry/base/BackgroundHash.h"
#include "support/TestSupport.h"

using namespace Ferry;

namespace {

// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256 is
// 1. Blocks hashed twice or out of order would therefore show in the digest.
std::string Bytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) bytes[i] = char((i * 131 + i / 251) & 0xFF);
    return bytes;
}

HashDigest DigestOf(const std::string& bytes) {
    Hasher hasher;
    hasher.Update(bytes.data(), bytes.size());
    return hasher.Finalize();
}

// The digest must not depend on how the bytes were cut, nor on the feeder waiting for room.
TEST(BackgroundHash, SameDigestHoweverTheBytesAreFed) {
    struct Case {
        const char* what;
        size_t size;
        size_t piece;
        size_t maxQueued;
    };
    const Case cases[] = {
        {"nothing", 0, 1, 4u << 20},
        {"one byte", 1, 1, 4u << 20},
        {"network-sized pieces", 3u << 20, 16384, 4u << 20},
        {"odd pieces across batches", (1u << 20) + 7, 99991, 4u << 20},
        {"one piece larger than the queue", 9u << 20, 9u << 20, 1u << 20},
        {"the feeder waits for room", 6u << 20, 4096, 256u << 10},
    };
    // Without workers, the feeder hashes when the queue is full and Finish does the rest.
    Executor callerOnly{Executor::CallerOnly()};
    for (Executor* executor : {&testing_support::TestExecutor(2), &callerOnly})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (executor == &callerOnly ? ", no workers" : ", 2 workers"));
            const std::string bytes = Bytes(c.size);
            BackgroundHash hash(*executor, c.maxQueued);
            // The last piece is cut to what remains: 1048583 bytes in pieces of 99991 end with one
            // of 48673. For size 0 nothing is fed, and Finish has to cope with that.
            for (size_t at = 0; at < bytes.size(); at += c.piece)
                hash.Feed(bytes.data() + at, std::min(c.piece, bytes.size() - at));
            EXPECT_EQ(hash.BytesFed(), c.size);
            EXPECT_EQ(hash.Finish().Hex(), DigestOf(bytes).Hex());
        }
}

TEST(BackgroundHash, FinishedOnAnotherThreadThanTheFeeder) {
    const std::string bytes = Bytes(2u << 20);
    BackgroundHash hash(testing_support::TestExecutor(2));
    hash.Feed(bytes.data(), bytes.size());
    HashDigest digest;
    // The join comes before digest is read, so the two threads never touch it at once.
    std::thread([&] { digest = hash.Finish(); }).join();
    EXPECT_EQ(digest.Hex(), DigestOf(bytes).Hex());
}

TEST(BackgroundHash, DroppedUnfinishedWithBytesQueued) {
    const std::string bytes = Bytes(8u << 20);
    for (int round = 0; round < 20; round++) {
        BackgroundHash hash(testing_support::TestExecutor(2));
        // The divisor grows from 1 to 20, so the destructor meets different amounts of unfinished
        // work.
        hash.Feed(bytes.data(), bytes.size() / size_t(round + 1));
    }  // must end without waiting for a Finish that never comes
}

}  // namespace
