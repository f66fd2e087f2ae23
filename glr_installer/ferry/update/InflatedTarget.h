#pragma once

// A stored target file fetched as deflated data (from a transfer copy) is inflated beside the
// download, checked against the trusted record, and written into the store as the target's own
// stored entry: nothing is left to inflate or repack for it afterwards.

#include <cstdint>
#include <vector>

#include "ferry/manifest/Manifest.h"

namespace Ferry {

// True when the remote file is deflated data standing for stored targets only (`targets`, every
// match that reads it) whose bytes it is not: inflated, it is their stored bytes exactly.
bool InflatesToStoredTarget(const FileMetainfo& remote, const std::vector<const FileMetainfo*>& targets);

// Inflates the compressed data `data` (`size` bytes) into `out`, exactly `trusted.contentsSize`
// bytes, with libdeflate: inflation stops at that size, whatever a header says. Returns why the
// data is not the trusted file (malformed, shorter, longer, or its CRC-32 or contents hash not the
// trusted ones), or an empty string when it is.
std::string InflateTrustedContents(const uint8_t* data, uint32_t size, const FileMetainfo& trusted, uint8_t* out);

}  // namespace Ferry
