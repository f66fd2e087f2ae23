#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ferry/base/Hash.h"

namespace Ferry {

// Where one entry's compressed data lies in a file: [offset, offset + size).
struct DataExtent {
    uint64_t offset;
    uint32_t size;
};

// BLAKE2s of each extent of the file at `path`, read back from disk on `threadsNum` workers (0:
// one per hardware thread). A read that fails or ends early is reported for the first such
// extent, on the calling thread.
std::vector<HashDigest> HashExtentsOfFile(const std::string& path, const std::vector<DataExtent>& extents,
                                          int threadsNum);

}  // namespace Ferry
