#include "ferry/zip/EntryHash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <zlib.h>

#include "ferry/base/FileUtils.h"
#include "ferry/base/UniqueFd.h"
#include "ferry/zip/MinizipErrors.h"

namespace Ferry {

namespace {

const size_t READ_CHUNK_SIZE = 65536;
const size_t RAW_READ_CHUNK_SIZE = 1u << 20;
const size_t STACK_READ_SIZE = 64u << 10;

// The compressed bytes of the open entry read by descriptor, which minizip would copy byte by
// byte in small pieces after a seek each. False when the archive cannot be opened that way.
bool HashRawByDescriptor(unzFile handle, bool withCrc, const std::string& archivePath, const std::string& entry,
                         EntryDigest& result) {
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    UniqueFd fd(open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    const uint64_t start = unzGetCurrentFileZStreamPos64(handle), size = info.compressed_size;
    // Per call: a buffer per worker would outlast the analysis, since the workers do. Most of a
    // game's entries fit the stack; allocating for each of them from the one shared arena had the
    // workers queue on its lock.
    uint8_t stackBuffer[STACK_READ_SIZE];
    std::unique_ptr<uint8_t[]> heapBuffer;
    uint8_t* buffer = stackBuffer;
    size_t bufferSize = STACK_READ_SIZE;
    if (size > STACK_READ_SIZE) {
        bufferSize = size_t(std::min<uint64_t>(RAW_READ_CHUNK_SIZE, size));
        heapBuffer.reset(new uint8_t[bufferSize]);
        buffer = heapBuffer.get();
    }
    Hasher hasher;
    uLong crc = crc32(0L, Z_NULL, 0);
    for (uint64_t done = 0; done < size;) {
        const int64_t n =
            ReadFullyAt(fd.get(), buffer, size_t(std::min<uint64_t>(bufferSize, size - done)), start + done);
        if (n <= 0) {
            fd.Reset();
            unzCloseCurrentFile(handle);
            FailMinizip(UNZ_ERRNO, "reading", archivePath, entry);
        }
        hasher.Update(buffer, uint64_t(n));
        if (withCrc)
            crc = crc32(crc, buffer, uInt(n));
        done += uint64_t(n);
    }
    result.digest = hasher.Finalize();
    result.count = size;
    result.crc = uint32_t(crc);
    return true;
}

}  // namespace

EntryDigest HashCurrentEntry(unzFile handle, bool raw, bool withCrc, const std::string& archivePath,
                             const std::string& entry) {
    CheckMinizip(unzOpenCurrentFile2(handle, nullptr, nullptr, raw ? 1 : 0), "opening", archivePath, entry);
    EntryDigest result;
    if (raw && HashRawByDescriptor(handle, withCrc, archivePath, entry, result)) {
        CheckMinizip(unzCloseCurrentFile(handle), "reading", archivePath, entry);
        return result;
    }
    std::vector<uint8_t> buffer(READ_CHUNK_SIZE);
    Hasher hasher;
    uLong crc = crc32(0L, Z_NULL, 0);
    while (true) {
        int numRead = unzReadCurrentFile(handle, buffer.data(), unsigned(buffer.size()));
        if (numRead < 0) {
            unzCloseCurrentFile(handle);
            FailMinizip(numRead, "reading", archivePath, entry);
        }
        if (numRead == 0)
            break;
        hasher.Update(buffer.data(), uint64_t(numRead));
        if (withCrc)
            crc = crc32(crc, buffer.data(), uInt(numRead));
        result.count += uint64_t(numRead);
    }
    // For contents read to the end, minizip compares the CRC with the recorded one on closing, so
    // damaged data is reported here; raw reads get no such comparison.
    CheckMinizip(unzCloseCurrentFile(handle), "reading", archivePath, entry);
    result.digest = hasher.Finalize();
    // Zero when withCrc is off. For raw it covers the compressed bytes and so is not the CRC the
    // zip records.
    result.crc = uint32_t(crc);
    return result;
}

}  // namespace Ferry
