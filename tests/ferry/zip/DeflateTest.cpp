// Deflating in blocks side by side: one raw stream that inflates to the data, whatever the
// number of threads, and nearly as small as deflating it in one go.

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "ferry/zip/Deflate.h"
#include "support/TestSupport.h"

using namespace Ferry;

namespace {

// The output buffer is one byte larger than expected, so a stream that holds too much comes back
// as a longer string and fails the caller's comparison. It also gives empty data a valid buffer to
// point at.
std::string Inflated(const std::vector<uint8_t>& stream, size_t expectedSize) {
    z_stream z;
    memset(&z, 0, sizeof(z));
    // Negative window bits select raw deflate, with no zlib header or checksum around the data.
    EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    std::string out(expectedSize + 1, '\0');
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = uInt(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = uInt(out.size());
    const int result = inflate(&z, Z_FINISH);
    EXPECT_EQ(result, Z_STREAM_END);
    // Inflate stops at the final block, so input left over here means something was appended
    // behind the stream.
    EXPECT_EQ(z.avail_in, 0u) << "data after the end of the stream";
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

// Manifest-like text: repeats far apart, which priming each block with the data before it keeps.
std::string ManifestText(size_t size) {
    std::string text;
    uint32_t seed = 7;
    while (text.size() < size) {
        seed = seed * 1103515245u + 12345u;
        text += "[File base/pak.pk4||maps/m" + std::to_string(seed % 100000) + ".bsp]\ncrc32=" + std::to_string(seed) +
                "\ncompressionMethod=0\ngpbitFlag=0\n\n";
    }
    // The last record is cut wherever the size falls, so that a request for block + 1 really puts
    // one byte into the second block.
    text.resize(size);
    return text;
}

std::string Noise(size_t size) {
    std::string s(size, '\0');
    uint32_t seed = 99;
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        // The top byte is taken because the low bits of this kind of generator repeat after short
        // periods and would compress.
        c = char(seed >> 24);
    }
    return s;
}

}  // namespace

TEST(DeflateInBlocks, InflatesToTheDataAndDependsOnItAlone) {
    const size_t block = 1u << 20;
    struct Case {
        const char* name;
        std::string data;
    };
    const Case cases[] = {
        {"empty", ""},
        {"one block exactly", ManifestText(block)},
        {"one byte into the second block", ManifestText(block + 1)},
        {"several blocks, the last one short", ManifestText(3 * block + 12345)},
        {"incompressible", Noise(2 * block + 7)},
        {"one byte repeated", std::string(5 * block / 2, 'q')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> one =
            DeflateInBlocks(c.data.data(), c.data.size(), 9, testing_support::TestExecutor(1));
        EXPECT_EQ(Inflated(one, c.data.size()), c.data);
        // The same bytes must come out with 5 as with 1 passed to the executor, not just a stream
        // that inflates alike.
        EXPECT_EQ(DeflateInBlocks(c.data.data(), c.data.size(), 9, testing_support::TestExecutor(5)), one);
        const std::vector<uint8_t> whole = DeflateAll(c.data.data(), c.data.size(), 9);
        // Data of up to one block has nothing to split, so it must equal the one-go stream byte
        // for byte. Beyond that 1% is allowed for the joins, plus 64 bytes for tiny streams: 2.5
        // MiB of one letter deflates to a few kilobytes, where 1% is only some tens of bytes.
        if (c.data.size() <= block)
            EXPECT_EQ(one, whole);
        else
            EXPECT_LE(double(one.size()), double(whole.size()) * 1.01 + 64);
    }
}
