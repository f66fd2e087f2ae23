#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <minizip/unzip.h>

#include "ferry/base/Executor.h"

namespace Ferry {

// Compression level that makes minizip write the deflate flag bits `flags` again (the UTF-8 name
// bit aside); -1 otherwise.
int CompressionLevelFromGpFlags(int flags);

// Receives data in pieces.
using DataSink = std::function<void(const void* data, size_t size)>;

// Raw deflate as minizip does it (no zlib header, its memory level), so that data compressed
// here equals what minizip would have written at the same level.
class RawDeflater {
public:
    explicit RawDeflater(int level);
    ~RawDeflater();
    RawDeflater(const RawDeflater&) = delete;
    RawDeflater& operator=(const RawDeflater&) = delete;

    // Compresses `size` bytes into `sink`; `finish` ends the stream (with or without data).
    void Feed(const void* data, size_t size, bool finish, const DataSink& sink);

private:
    struct Stream;
    std::unique_ptr<Stream> _stream;
    std::vector<uint8_t> _output;
};

// The whole of `data` deflated at `level`, as raw deflate.
std::vector<uint8_t> DeflateAll(const void* data, size_t size, int level);

// The same as one raw deflate stream made of blocks compressed side by side on the executor's
// workers, each primed with the data before it. The bytes depend on the data and the level only;
// data of one block is deflated as DeflateAll does it.
std::vector<uint8_t> DeflateInBlocks(const void* data, size_t size, int level, Executor& executor);

// Decompresses the entry open (not raw) in `source` and passes it to `sink` compressed again by
// `method` (0 stored, 8 deflated at `level`, as CompressionLevelFromGpFlags gives it); `crc` and
// `size` get the contents' CRC and size. Compressing here rather than in minizip keeps
// minizip's text guess out of the entry's internal attributes. `archivePath` and `entry` name
// the source in errors.
void RecompressCurrentEntry(unzFile source, int method, int level, const DataSink& sink, uint32_t& crc, uint32_t& size,
                            const std::string& archivePath, const std::string& entry);

}  // namespace Ferry
