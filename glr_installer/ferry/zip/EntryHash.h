#pragma once

#include <cstdint>
#include <string>

#include <minizip/unzip.h>

#include "ferry/base/Hash.h"

namespace Ferry {

// The BLAKE2s digest of the current entry's bytes: compressed as stored (`raw`) or decompressed,
// with their count and, when asked, their CRC-32. Decompressing, minizip compares the CRC on
// closing. `archivePath` and `entry` name the entry in errors.
struct EntryDigest {
    HashDigest digest;
    uint64_t count = 0;
    uint32_t crc = 0;
};
EntryDigest HashCurrentEntry(unzFile handle, bool raw, bool withCrc, const std::string& archivePath,
                             const std::string& entry);

}  // namespace Ferry
