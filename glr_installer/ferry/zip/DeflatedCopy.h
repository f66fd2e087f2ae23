#pragma once

#include <cstdint>
#include <string>

#include "ferry/base/Executor.h"

namespace Ferry {

struct DeflatedCopySettings {
    int level = 0;  // libdeflate's level (StrongDeflate.h); 0 takes DEFAULT_TRANSFER_COPY_LEVEL
    // Entries deflated side by side are held in memory together up to about this many bytes
    // (a single larger entry is held whole).
    uint64_t maxBytesInFlight = uint64_t(96) << 20;
};

// The level a transfer copy is deflated at unless told otherwise: measured against the other
// levels and zlib's 9 by benchmarks/DeflateLevelsBench.cpp: on game-like data it is the smallest and
// still deflates faster than zlib at 9.
constexpr int DEFAULT_TRANSFER_COPY_LEVEL = 12;

struct DeflatedCopyTotals {
    uint64_t entries = 0;
    uint64_t deflated = 0;  // entries stored in the source and deflated in the copy
    uint64_t contentsBytes = 0;
    uint64_t sourceDataBytes = 0;  // compressed data in the source
    uint64_t copyDataBytes = 0;    // compressed data in the copy
};

// Writes to `destination` an archive holding the entries of `source` (checked as
// CheckZipStructure does) with the same names, times, attributes and contents, in name order
// and in the shape ZipWriter gives (the normalized shape): each stored entry deflated at the
// settings' level, or left stored where that would not make it smaller; deflated entries keep
// their compressed bytes, which a target archive may need exactly. The same source and level
// give the same bytes, whatever the executor. Entries are deflated on the executor's workers.
DeflatedCopyTotals WriteDeflatedCopy(const std::string& source, const std::string& destination, Executor& executor,
                                     const DeflatedCopySettings& settings = {});

}  // namespace Ferry
