#pragma once

#include <cstdint>

#include "ferry/manifest/Manifest.h"

namespace Ferry {

// Checks one remote file's bytes as the downloader hands them over (its local header and
// compressed data) against its record, before anything is written: wrong bytes from a mirror
// never reach the disk, and what is written is verified from the first byte. The local header
// must frame exactly the compressed data, whose hash must be the record's.
void CheckFetchedFile(const FileMetainfo& remote, const void* data, uint32_t bytes);

}  // namespace Ferry
