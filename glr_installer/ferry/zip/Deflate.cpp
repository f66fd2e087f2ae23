#include "ferry/zip/Deflate.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <zlib.h>

#include "ferry/base/Logging.h"
#include "ferry/base/ParallelFor.h"
#include "ferry/zip/MinizipErrors.h"

namespace Ferry {

namespace {

const size_t CHUNK_SIZE = 65536;
const int DEFLATE_MEM_LEVEL = 8;  // what minizip uses, so recompressed data matches its own
// Large enough that priming each block with the window before it costs little ratio.
const size_t PARALLEL_BLOCK_SIZE = 1u << 20;
const size_t DEFLATE_WINDOW = size_t(1) << MAX_WBITS;

// One block of a stream deflated in blocks: ends on a byte boundary (a sync flush) unless it is
// the last, so that the blocks joined are one stream. Returns zlib's error, or Z_OK; logs
// nothing, for a worker thread.
int DeflateBlock(const uint8_t* begin, size_t size, size_t windowBefore, bool last, int level,
                 std::vector<uint8_t>& out) {
    z_stream z;
    memset(&z, 0, sizeof(z));
    int result = deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, DEFLATE_MEM_LEVEL, Z_DEFAULT_STRATEGY);
    if (result != Z_OK)
        return result;
    if (windowBefore > 0)
        result = deflateSetDictionary(&z, begin - windowBefore, uInt(windowBefore));
    // Room for the worst case and the flush marker, so that one call does it all.
    out.resize(deflateBound(&z, uLong(size)) + 16);
    z.next_in = const_cast<Bytef*>(begin);
    z.avail_in = uInt(size);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    if (result == Z_OK)
        result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool done = last ? result == Z_STREAM_END : result == Z_OK && z.avail_in == 0 && z.avail_out > 0;
    out.resize(out.size() - z.avail_out);
    out.shrink_to_fit();  // held until every block is done: worst-case room for each adds up
    deflateEnd(&z);
    return done ? Z_OK : (result == Z_OK || result == Z_STREAM_END ? Z_BUF_ERROR : result);
}

}  // namespace

// minizip sets 2 for levels 8 and 9 alike. 0x802 loses its name bit and gives 9; other bits left
// over, as in 0xA, lead to -1, zlib's default level.
int CompressionLevelFromGpFlags(int flags) {
    // Bit 11 (UTF-8 name) says nothing of the compression.
    switch (flags & ~0x800) {
    case 6:
        return 1;
    case 4:
        return 2;
    case 2:
        return 9;
    default:
        return -1;
    }
}

struct RawDeflater::Stream {
    z_stream z;
};

RawDeflater::RawDeflater(int level) : _stream(std::make_unique<Stream>()), _output(CHUNK_SIZE) {
    // Zeroed allocator fields make zlib use its default allocator; the negative window bits below
    // select raw deflate.
    memset(&_stream->z, 0, sizeof(_stream->z));
    int result = deflateInit2(&_stream->z, level, Z_DEFLATED, -MAX_WBITS, DEFLATE_MEM_LEVEL, Z_DEFAULT_STRATEGY);
    if (result != Z_OK)
        g_logger->errorf(lcFailure, "Failed to start deflate compression at level %d: zlib error %d", level, result);
}

// Defined here because unique_ptr needs the complete Stream to delete it.
RawDeflater::~RawDeflater() {
    deflateEnd(&_stream->z);
}

void RawDeflater::Feed(const void* data, size_t size, bool finish, const DataSink& sink) {
    z_stream& z = _stream->z;
    z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z.avail_in = uInt(size);
    int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    int result;
    // A full buffer means more output may be waiting; with `finish` the loop also runs until zlib
    // reports the end. 150000 pending bytes leave as 65536, 65536 and 18928. Without `finish`,
    // zlib may hold the input back and the sink gets nothing.
    do {
        z.next_out = _output.data();
        z.avail_out = uInt(_output.size());
        result = deflate(&z, flush);
        // Z_STREAM_ERROR means a broken stream state, which only a bug here can cause.
        FERRY_ASSERT(result != Z_STREAM_ERROR);
        size_t produced = _output.size() - z.avail_out;
        if (produced > 0)
            sink(_output.data(), produced);
    } while (z.avail_out == 0 || (finish && result != Z_STREAM_END));
}

std::vector<uint8_t> DeflateAll(const void* data, size_t size, int level) {
    std::vector<uint8_t> result;
    RawDeflater deflater(level);
    deflater.Feed(data, size, true, [&](const void* piece, size_t bytes) {
        const auto* p = static_cast<const uint8_t*>(piece);
        result.insert(result.end(), p, p + bytes);
    });
    return result;
}

std::vector<uint8_t> DeflateInBlocks(const void* data, size_t size, int level, Executor& executor) {
    if (size <= PARALLEL_BLOCK_SIZE)
        return DeflateAll(data, size, level);
    const auto* bytes = static_cast<const uint8_t*>(data);
    const size_t count = (size + PARALLEL_BLOCK_SIZE - 1) / PARALLEL_BLOCK_SIZE;
    std::vector<std::vector<uint8_t>> blocks(count);
    std::vector<int> results(count, Z_OK);
    ParallelFor(
        executor, 0, int(count),
        [&](int i) {
            const size_t begin = size_t(i) * PARALLEL_BLOCK_SIZE;
            results[size_t(i)] =
                DeflateBlock(bytes + begin, std::min(PARALLEL_BLOCK_SIZE, size - begin),
                             std::min(begin, DEFLATE_WINDOW), size_t(i) + 1 == count, level, blocks[size_t(i)]);
        },
        1);
    size_t total = 0;
    for (const std::vector<uint8_t>& block : blocks) total += block.size();
    std::vector<uint8_t> stream;
    stream.reserve(total);
    for (size_t i = 0; i < count; i++) {
        if (results[i] != Z_OK)
            g_logger->errorf(lcFailure, "Failed to deflate %zu bytes at level %d: zlib error %d", size, level,
                             results[i]);
        stream.insert(stream.end(), blocks[i].begin(), blocks[i].end());
    }
    return stream;
}

void RecompressCurrentEntry(unzFile source, int method, int level, const DataSink& sink, uint32_t& crc, uint32_t& size,
                            const std::string& archivePath, const std::string& entry) {
    std::vector<uint8_t> input(CHUNK_SIZE);
    std::unique_ptr<RawDeflater> deflater;
    if (method == Z_DEFLATED)
        deflater = std::make_unique<RawDeflater>(level);
    uLong crcValue = crc32(0, nullptr, 0);
    uint64_t total = 0;
    while (true) {
        int numRead = unzReadCurrentFile(source, input.data(), unsigned(input.size()));
        if (numRead < 0)
            FailMinizip(numRead, "reading", archivePath, entry);
        crcValue = crc32(crcValue, input.data(), uInt(numRead));
        total += uint64_t(numRead);
        // The empty read at the end goes to Feed as well, since that call ends the stream, even
        // for an empty entry.
        if (deflater)
            deflater->Feed(input.data(), size_t(numRead), numRead == 0, sink);
        else if (numRead > 0)
            sink(input.data(), size_t(numRead));
        if (numRead == 0)
            break;
    }
    // Set only after the whole entry was read. The entry stays open for the caller to close.
    crc = uint32_t(crcValue);
    size = uint32_t(total);
}

}  // namespace Ferry
