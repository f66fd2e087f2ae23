/*
 * Turns a manifest into two sorted tables that tell an analysis which zip entries it can leave
 * unread or need not inflate. The constructor fills both tables and the queries then search them
 * by bisection. The deflated table holds positions in the referenced manifest, so its records must
 * keep their order while this object is in use.
 */
#include "ferry/manifest/WantedContents.h"

#include <algorithm>
#include <cstring>

#include "ferry/base/Logging.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/zip/ZipStructure.h"

namespace Ferry {

namespace {

// Size fills the high half, so distinct pairs never collide: size 2 with CRC 5 gives
// 0x0000000200000005.
uint64_t PairOf(uint32_t contentsSize, uint32_t crc32) {
    return uint64_t(contentsSize) << 32 | crc32;
}

uint64_t PrefixOf(const HashDigest& digest) {
    uint64_t prefix;
    memcpy(&prefix, digest.data, sizeof(prefix));
    return prefix;
}

}  // namespace

WantedContents::WantedContents(const Manifest& wanted) : _wanted(wanted) {
    _pairs.reserve(size_t(wanted.size()));
    for (int i = 0; i < wanted.size(); i++) {
        _pairs.push_back(PairOf(wanted[i].contentsSize, wanted[i].crc32));
        if (wanted[i].compressionMethod == 8)
            _deflated.push_back({PrefixOf(wanted[i].compressedHash), i});
    }
    std::sort(_deflated.begin(), _deflated.end());
    std::sort(_pairs.begin(), _pairs.end());
    // Files with equal contents repeat a pair; unique drops only neighbours, hence the sort before
    // it.
    _pairs.erase(std::unique(_pairs.begin(), _pairs.end()), _pairs.end());
    _pairs.shrink_to_fit();
}

// The reference member needs a manifest to bind to, here an empty one that is never freed. With
// _deflated empty, PackedAlike finds nothing.
WantedContents::WantedContents() : _wanted(*new Manifest()), _everything(true) {}

const WantedContents& WantedContents::Everything() {
    static const WantedContents* everything = new WantedContents();
    return *everything;
}

bool WantedContents::MayHold(uint32_t contentsSize, uint32_t crc32) const {
    if (_everything)
        return true;
    return std::binary_search(_pairs.begin(), _pairs.end(), PairOf(contentsSize, crc32));
}

const FileMetainfo* WantedContents::PackedAlike(const FileMetainfo& record) const {
    // Packed compares by prefix alone, so the probe's index 0 is ignored. Different digests can
    // share a prefix, so each candidate is compared in full.
    auto range = std::equal_range(_deflated.begin(), _deflated.end(), Packed{PrefixOf(record.compressedHash), 0});
    for (auto it = range.first; it != range.second; ++it) {
        const FileMetainfo& file = _wanted[it->index];
        if (file.compressedHash == record.compressedHash && file.compressionMethod == record.compressionMethod &&
            file.compressedSize == record.compressedSize && file.contentsSize == record.contentsSize &&
            file.crc32 == record.crc32)
            return &file;
    }
    return nullptr;
}

uint64_t BytesToAnalyze(const std::string& zipPath, const WantedContents& wanted) {
    // Subtracting from the file size keeps headers and directory counted: 1000 bytes with one
    // unwanted entry of 300 compressed gives 700.
    uint64_t bytes = stdext::file_size(zipPath);
    std::vector<ZipEntryLayout> layout;
    try {
        ErrorsHeldHere held;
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
