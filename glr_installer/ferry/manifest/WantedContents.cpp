#include "ferry/manifest/WantedContents.h"

#include <algorithm>

#include "ferry/base/Logging.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/zip/ZipStructure.h"

namespace Ferry {

namespace {

uint64_t PairOf(uint32_t contentsSize, uint32_t crc32) {
    return uint64_t(contentsSize) << 32 | crc32;
}

}  // namespace

WantedContents::WantedContents(const Manifest& wanted) {
    _pairs.reserve(size_t(wanted.size()));
    for (int i = 0; i < wanted.size(); i++) _pairs.push_back(PairOf(wanted[i].contentsSize, wanted[i].crc32));
    std::sort(_pairs.begin(), _pairs.end());
    _pairs.erase(std::unique(_pairs.begin(), _pairs.end()), _pairs.end());
    _pairs.shrink_to_fit();
}

bool WantedContents::MayHold(uint32_t contentsSize, uint32_t crc32) const {
    return std::binary_search(_pairs.begin(), _pairs.end(), PairOf(contentsSize, crc32));
}

uint64_t BytesToAnalyze(const std::string& zipPath, const WantedContents& wanted) {
    uint64_t bytes = stdext::file_size(zipPath);
    std::vector<ZipEntryLayout> layout;
    try {
        ErrorsHeld held;
        layout = ReadZipDirectory(zipPath);
    } catch (const ErrorException&) {
        return bytes;
    }
    for (const ZipEntryLayout& entry : layout)
        if (!wanted.MayHold(entry.uncompressedSize, entry.crc))
            bytes -= entry.compressedSize;
    return bytes;
}

}  // namespace Ferry
