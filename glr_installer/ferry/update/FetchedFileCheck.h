#pragma once

#include <cstdint>
#include <string>

#include "ferry/manifest/Manifest.h"

namespace Ferry {

// Thrown when a source's records or bytes cannot stand for the trusted file: the update may
// take the file from another source instead.
struct SourceRejected {
    std::string sourceRoot;  // the mirror's base URL
    std::string message;
};

// Refuses (SourceRejected) a remote record that could not hold `trusted`, the target's record:
// its sizes and CRC must be the trusted ones (its compressed size, when it is compressed
// otherwise, no more than the contents can take), and its byte range one local header and that
// data, so that a mirror cannot make a download larger than the file.
void CheckRemoteRecordBounds(const FileMetainfo& claimed, const FileMetainfo& trusted);

// Checks one remote file's bytes as the downloader hands them over (its local header and
// compressed data) against its record, before anything is written: wrong bytes from a mirror
// never reach the disk, and what is written is verified from the first byte. The local header
// must frame exactly the compressed data, whose hash must be the record's.
void CheckFetchedFile(const FileMetainfo& remote, const void* data, uint32_t bytes);

// The same, and the bytes must prove `trusted`: the record's compressed hash stands only when it
// is the trusted one; otherwise the data is inflated, no further than the trusted size, and its
// contents hash, CRC-32 and size must be the trusted ones. Throws SourceRejected.
void CheckFetchedFile(const FileMetainfo& remote, const FileMetainfo& trusted, const void* data, uint32_t bytes);

}  // namespace Ferry
