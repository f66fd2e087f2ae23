// libdeflate's whole-buffer streams: kept only when smaller, and inflated to exactly the size
// asked for, never beyond it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ferry/zip/Deflate.h"
#include "ferry/zip/StrongDeflate.h"

using namespace Ferry;

namespace {

// The rows repeat after 50, so long matches are easy to find at any level.
std::string Rows(int count) {
    std::string s;
    for (int i = 0; i < count; i++) s += "model vertex " + std::to_string(i % 50) + "\n";
    return s;
}

}  // namespace

TEST(StrongDeflateTest, DeflatesOnlyWhatGetsSmaller) {
    const std::string text = Rows(2000);
    for (int level : {1, 9, 10, 12}) {
        SCOPED_TRACE(level);
        const std::vector<uint8_t> stream = DeflateStrongIfSmaller(text.data(), text.size(), level);
        // An empty result means that deflating did not pay, so it must be ruled out before the
        // stream is used.
        ASSERT_FALSE(stream.empty());
        EXPECT_LT(stream.size(), text.size() / 5);
        // The size of the vector tells InflateExactly how much to expect, so it must be set before
        // the call.
        std::vector<uint8_t> out(text.size());
        ASSERT_TRUE(InflateExactly(stream.data(), stream.size(), out));
        EXPECT_EQ(std::string(out.begin(), out.end()), text);
        EXPECT_EQ(DeflateStrongIfSmaller(text.data(), text.size(), level), stream) << "not deterministic";
    }
    std::string noise(3000, '\0');
    uint32_t seed = 5;
    for (char& c : noise) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 24);
    }
    // An empty stream tells the caller to keep the data as it is. Empty input gives the same
    // answer, since nothing can be smaller than zero bytes.
    EXPECT_TRUE(DeflateStrongIfSmaller(noise.data(), noise.size(), 12).empty());
    EXPECT_TRUE(DeflateStrongIfSmaller("", 0, 12).empty());
    EXPECT_TRUE(DeflateStrongIfSmaller("x", 1, 12).empty());
}

// A stream is refused unless it is exactly the size asked for: shorter, longer (a bomb stops at
// the buffer's end), with bytes after its end, or broken.
TEST(StrongDeflateTest, InflatesExactlyTheSizeAskedFor) {
    const std::string text = Rows(500);
    // Made by DeflateAll and not by the strong variant, so inflating is also tried on a stream
    // from the other function.
    const std::vector<uint8_t> stream = DeflateAll(text.data(), text.size(), 9);
    std::vector<uint8_t> trailing = stream;
    trailing.push_back(0);
    std::vector<uint8_t> broken = stream;
    // Flipping all bits of a byte in the middle damages the packed data while the length stays
    // right.
    broken[broken.size() / 2] ^= 0xFF;
    // 16 MiB of zeros deflate to a small stream, which is later asked to fit into 4096 bytes.
    const std::string zeros(1 << 24, '\0');
    const std::vector<uint8_t> bomb = DeflateAll(zeros.data(), zeros.size(), 9);
    // `data` is a reference, so the vectors above must outlive the array. The temporary in the
    // "cut short" case lives as long as the array, because it is bound during brace initialisation
    // of an aggregate.
    struct Case {
        const char* name;
        const std::vector<uint8_t>& data;
        size_t size;
        bool ok;
    } cases[] = {
        {"exact", stream, text.size(), true},
        {"asked for less", stream, text.size() - 1, false},
        {"asked for more", stream, text.size() + 1, false},
        {"trailing byte", trailing, text.size(), false},
        {"broken", broken, text.size(), false},
        {"bomb", bomb, 4096, false},
        {"cut short", std::vector<uint8_t>(stream.begin(), stream.begin() + stream.size() / 2), text.size(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new buffer of exactly the requested size for each case, so nothing written by an
        // earlier one carries over.
        std::vector<uint8_t> out(c.size);
        EXPECT_EQ(InflateExactly(c.data.data(), c.data.size(), out), c.ok);
    }
}
