#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ferry/manifest/Manifest.h"

namespace Ferry {

// The (contents size, CRC-32) pairs of the files an update wants. Equal contents have equal
// pairs, so an entry with a pair not listed here can serve none of those files: an analysis for
// the update need not read its data.
class WantedContents {
public:
    explicit WantedContents(const Manifest& wanted);
    bool MayHold(uint32_t contentsSize, uint32_t crc32) const;

private:
    std::vector<uint64_t> _pairs;  // sorted: a few bytes a file, where a hash set takes dozens
};

// Bytes an analysis with `wanted` reads of an archive: all of it but the data of the entries it
// does not hash, as its directory tells. An archive whose directory is refused counts whole: its
// analysis fails anyway.
uint64_t BytesToAnalyze(const std::string& zipPath, const WantedContents& wanted);

}  // namespace Ferry
