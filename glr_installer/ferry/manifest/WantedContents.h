#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ferry/manifest/Manifest.h"

namespace Ferry {

// The (contents size, CRC-32) pairs of the files an update wants. Equal contents have equal
// pairs, so an entry with a pair not listed here can serve none of those files: an analysis for
// the update need not read its data. The manifest must outlive this object.
class WantedContents {
public:
    explicit WantedContents(const Manifest& wanted);
    // Wants whatever an entry holds: an analysis with it reads every entry whole, as one without
    // wanted contents does, but takes a damaged entry for a missing file (AnalyzeEntry).
    static const WantedContents& Everything();
    bool MayHold(uint32_t contentsSize, uint32_t crc32) const;
    // A wanted file packed in exactly the bytes `record` hashed to (compressedHash) and described
    // alike: its contents are the record's, without unpacking them. Null when there is none.
    const FileMetainfo* PackedAlike(const FileMetainfo& record) const;

private:
    struct Packed {
        uint64_t hashPrefix;
        int index;
        bool operator<(const Packed& other) const { return hashPrefix < other.hashPrefix; }
    };
    WantedContents();
    const Manifest& _wanted;
    bool _everything = false;
    std::vector<uint64_t> _pairs;   // sorted: a few bytes a file, where a hash set takes dozens
    std::vector<Packed> _deflated;  // sorted; stored files need no unpacking anyway
};

// Bytes an analysis with `wanted` reads of an archive: all of it but the data of the entries it
// does not hash, as its directory tells. An archive whose directory is refused counts whole: its
// analysis fails anyway.
uint64_t BytesToAnalyze(const std::string& zipPath, const WantedContents& wanted);

}  // namespace Ferry
