#include "ferry/zip/EntryHash.h"

#include <vector>

#include <zlib.h>

#include "ferry/zip/MinizipErrors.h"

namespace Ferry {

namespace {

const size_t READ_CHUNK_SIZE = 65536;

}  // namespace

EntryDigest HashCurrentEntry(unzFile handle, bool raw, bool withCrc, const std::string& archivePath,
                             const std::string& entry) {
    CheckMinizip(unzOpenCurrentFile2(handle, nullptr, nullptr, raw ? 1 : 0), "opening", archivePath, entry);
    std::vector<uint8_t> buffer(READ_CHUNK_SIZE);
    Hasher hasher;
    EntryDigest result;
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
    CheckMinizip(unzCloseCurrentFile(handle), "reading", archivePath, entry);
    result.digest = hasher.Finalize();
    result.crc = uint32_t(crc);
    return result;
}

}  // namespace Ferry
