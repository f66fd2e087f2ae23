/*
 * Checks Hasher and HashDigest: bytes go in through Update, Finalize gives a 32-byte digest, and
 * Hex and Parse turn it into 64 digits and back. Digests are compared with known vectors and
 * between ways of cutting the input, for each backend available. Further tests cover the refusals
 * of Parse, the order of digests, and a process that exits while other threads still hash.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ferry/base/Hash.h"
#include "support/TestSupport.h"

using namespace Ferry;
using testing_support::CapturingLogger;
using testing_support::ErrorOf;

namespace {

HashDigest DigestOf(const std::string& bytes, HashBackend backend = DefaultHashBackend()) {
    Hasher hasher(backend);
    return hasher.Update(bytes.data(), bytes.size()).Finalize();
}

// Parse fills the digest in place and throws on malformed text, so this helper is meant for valid
// hex.
HashDigest FromHex(const std::string& hex) {
    HashDigest digest;
    digest.Parse(hex.c_str());
    return digest;
}

}  // namespace

// Vectors from Python's hashlib.blake2s; they hold for every backend built in, and for the one
// chosen by default.
TEST(Hash, KnownVectors) {
    struct Case {
        std::string input;
        const char* hex;
    };
    // 1000000 bytes are exactly 15625 blocks of 64, so this input and the one of 64 bytes both end
    // on a block boundary, while "abc" stays within one block.
    std::string million(1000000, 'a');
    const Case cases[] = {
        {"", "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
        {"abc", "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
        {std::string(64, 'x'), "c13eb20b85b1d6a72d52af717429fc54eacc63fecde1295b26f0fa251bdcf40e"},
        {million, "bec0c0e6cde5b67acb73b81f79a67a4079ae1c60dac9d2661af18e9f8b50dfa5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DigestOf(c.input).Hex(), c.hex) << c.input.size() << " bytes";
        // Running each backend explicitly tests those the default would pass over on this machine.
        for (HashBackend backend : AvailableHashBackends())
            EXPECT_EQ(DigestOf(c.input, backend).Hex(), c.hex)
                << c.input.size() << " bytes, " << HashBackendName(backend);
    }
}

TEST(Hash, DefaultBackendIsOneBuiltInAndStaysTheSame) {
    const std::vector<HashBackend> available = AvailableHashBackends();
    ASSERT_FALSE(available.empty());
    const HashBackend chosen = DefaultHashBackend();
    EXPECT_NE(std::find(available.begin(), available.end(), chosen), available.end()) << HashBackendName(chosen);
    // Digests agree between backends, so a changing choice would not show in them; it has to be
    // compared directly.
    EXPECT_EQ(DefaultHashBackend(), chosen);
}

TEST(Hash, SplitUpdatesGiveTheSameDigest) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 generator(7);
    std::string bytes(10000, '\0');
    for (char& c : bytes) c = char(generator());
    HashDigest whole = DigestOf(bytes);
    // Splits around the 64-byte block size matter most: the last block is treated specially.
    const size_t pieceSizes[] = {1, 63, 64, 65, 127, 128, 4096, 9999};
    for (HashBackend backend : AvailableHashBackends())
        for (size_t pieceSize : pieceSizes) {
            // Only the last piece may be shorter: pieces of 9999 leave a single byte, pieces of 63
            // leave 46.
            Hasher hasher(backend);
            for (size_t pos = 0; pos < bytes.size(); pos += pieceSize)
                hasher.Update(bytes.data() + pos, std::min(pieceSize, bytes.size() - pos));
            EXPECT_EQ(hasher.Finalize(), whole) << "pieces of " << pieceSize << ", " << HashBackendName(backend);
        }
    Hasher withEmptyUpdates;
    // An empty update must not read its null pointer or change the state, neither at the start nor
    // midway, where 5000 bytes are 78 full blocks and 8 bytes over.
    withEmptyUpdates.Update(nullptr, 0).Update(bytes.data(), 5000).Update(nullptr, 0).Update(bytes.data() + 5000, 5000);
    EXPECT_EQ(withEmptyUpdates.Finalize(), whole);
}

TEST(HashDigest, HexRoundTrip) {
    std::mt19937 generator(11);
    for (int round = 0; round < 50; round++) {
        HashDigest digest;
        for (uint8_t& byte : digest.data) byte = uint8_t(generator());
        std::string hex = digest.Hex();
        ASSERT_EQ(hex.size(), 64u);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
        EXPECT_EQ(FromHex(hex), digest) << hex;
    }
    HashDigest cleared;
    cleared.Clear();
    EXPECT_EQ(cleared.Hex(), std::string(64, '0'));
    // Two digits make a byte, the high one first: "10" has to become 0x10, not 0x01.
    HashDigest parsed = FromHex("00ff10a0" + std::string(56, '0'));
    EXPECT_EQ(parsed.data[0], 0x00);
    EXPECT_EQ(parsed.data[1], 0xff);
    EXPECT_EQ(parsed.data[2], 0x10);
    EXPECT_EQ(parsed.data[3], 0xa0);
}

TEST(HashDigest, ParseFailures) {
    const std::string valid(64, 'a');
    // The length is judged before the digits, so only texts of 64 characters get a message about a
    // digit. Uppercase is refused too, which leaves each digest a single accepted spelling, the
    // one Hex writes.
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {valid.substr(1), "Hex digest has wrong length 63"},
        {valid + "0", "Hex digest has wrong length 65"},
        {"", "Hex digest has wrong length 0"},
        {"A" + valid.substr(1), "Cannot parse hex digest digit A"},
        {valid.substr(0, 63) + "F", "Cannot parse hex digest digit F"},
        {valid.substr(0, 10) + "g" + valid.substr(11), "Cannot parse hex digest digit g"},
        {valid.substr(0, 30) + " x" + valid.substr(32), "Cannot parse hex digest digit  "},
        // Both digits of a byte bad: the first one is reported.
        {"XY" + valid.substr(2), "Cannot parse hex digest digit X"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so that exactly one logged line can be demanded every time.
        CapturingLogger capture;
        HashDigest digest;
        EXPECT_EQ(ErrorOf([&] { digest.Parse(c.text.c_str()); }), c.message) << c.text;
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0].code, lcFailure);
    }
}

TEST(HashDigest, OrderIsUnsignedBytewiseAndMatchesHex) {
    HashDigest low, high;
    low.Clear();
    high.Clear();
    // 0x7f and 0x80 tell signed from unsigned comparison: as a signed byte 0x80 is -128 and would
    // sort first.
    low.data[0] = 0x7f;
    high.data[0] = 0x80;
    EXPECT_TRUE(low < high);
    EXPECT_FALSE(high < low);

    HashDigest a, b;
    a.Clear();
    b.Clear();
    // The first 31 bytes are equal here, so the comparison has to reach the last one.
    a.data[31] = 1;
    b.data[31] = 2;
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a < a);
    EXPECT_TRUE(a == a);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);

    std::mt19937 generator(3);
    for (int round = 0; round < 200; round++) {
        HashDigest x, y;
        for (int i = 0; i < 32; i++) {
            x.data[i] = uint8_t(generator() % 3);
            // About one byte in three becomes 0xff and the rest are copied from x, so the two
            // share a prefix of varying length before they differ.
            y.data[i] = uint8_t(generator() % 3 == 0 ? 0xff : x.data[i]);
        }
        // Comparing the hex strings gives the same order because in ASCII the digits 0-9 come
        // before a-f, and each byte always takes two characters.
        EXPECT_EQ(x < y, x.Hex() < y.Hex());
        EXPECT_EQ(x == y, x.Hex() == y.Hex());
    }
}

// An unattended run that stops on an error calls exit() while worker threads may still be
// hashing: the process must end with that exit code, not crash in a hash library torn down
// under the workers.
TEST(Hash, ExitWhileOtherThreadsHashEndsWithTheExitCode) {
    // In this style the child runs the test binary afresh instead of going on from a bare fork, so
    // it does not depend on threads the parent may have.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (HashBackend backend : AvailableHashBackends()) {
        // The workers loop without end and are never joined; exit(3) comes after 20 ms, while they
        // hash. Since exit does not unwind the stack, `bytes` stays valid for them, and no
        // destructor of a joinable std::thread runs, which would call std::terminate and change
        // the exit status.
        EXPECT_EXIT(
            {
                const std::string bytes(4096, 'x');
                std::vector<std::thread> workers;
                for (int i = 0; i < 4; i++)
                    workers.emplace_back([&] {
                        while (true) Hasher(backend).Update(bytes.data(), bytes.size()).Finalize();
                    });
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                exit(3);
            },
            testing::ExitedWithCode(3), "")
            << HashBackendName(backend);
    }
}
