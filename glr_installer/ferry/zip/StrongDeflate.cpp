/*
 * Wraps libdeflate for whole buffers in memory: compression that gives up when nothing is gained,
 * and decompression that accepts only an exact fit. Each call allocates its own compressor or
 * decompressor and frees it on return, so calls on different threads share no state.
 */
#include "ferry/zip/StrongDeflate.h"

#include <memory>

#include <libdeflate.h>

#include "ferry/base/Logging.h"

namespace Ferry {

namespace {

struct CompressorFree {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};
struct DecompressorFree {
    void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

}  // namespace

std::vector<uint8_t> DeflateStrongIfSmaller(const void* data, size_t size, int level) {
    std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(level));
    if (!compressor)
        g_logger->errorf(lcFailure, "Failed to start libdeflate compression at level %d", level);
    // Must come before `size - 1`, which would wrap for zero.
    if (size == 0)
        return {};
    // Room for one byte less than the data: a stream that needs more is no gain.
    std::vector<uint8_t> out(size - 1);
    // libdeflate returns 0 when the stream doesn't fit, which becomes the empty result. One byte
    // of data leaves no room at all, so the call is skipped.
    const size_t written =
        out.empty() ? 0 : libdeflate_deflate_compress(compressor.get(), data, size, out.data(), out.size());
    out.resize(written);
    out.shrink_to_fit();
    return out;
}

bool InflateExactly(const void* data, size_t size, std::vector<uint8_t>& out) {
    return InflateExactlyInto(data, size, out.data(), out.size());
}

bool InflateExactlyInto(const void* data, size_t size, uint8_t* out, size_t outSize) {
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor)
        g_logger->errorf(lcFailure, "Failed to start libdeflate decompression");
    size_t consumed = 0, produced = 0;
    // libdeflate stops with an error rather than write past the buffer it is given.
    const libdeflate_result result =
        libdeflate_deflate_decompress_ex(decompressor.get(), data, size, out, outSize, &consumed, &produced);
    // Given `produced`, libdeflate reports success for a short stream too: 90 bytes into a buffer
    // of 100 fail only here.
    return result == LIBDEFLATE_SUCCESS && produced == outSize && consumed == size;
}

}  // namespace Ferry
