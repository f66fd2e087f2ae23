#pragma once

#include <string>

#include <minizip/unzip.h>

#include "ferry/manifest/Manifest.h"

namespace Ferry {

// Thrown when a source's bytes or records cannot stand for the trusted file: the update may take
// the file from another source instead.
struct SourceRejected {
    std::string sourceRoot;  // the mirror's base URL
    std::string message;
    std::string localZip;  // the download's temporary zip, where one was begun
};

// Refuses a remote record whose byte range could not hold `trusted`: the range must be one
// local header plus compressed data of the trusted size (or, compressed otherwise, no larger
// than the contents can take), so a mirror cannot make the download larger than the file.
void CheckRemoteRecordBounds(const FileMetainfo& claimed, const FileMetainfo& trusted);

// Accepts the current entry of a downloaded archive as a copy of `trusted` or throws. `claimed`
// is the record the bytes were fetched by (a mirror's, say): its compressed hash stands only
// when it is the trusted one; otherwise the data is inflated, no further than the trusted size,
// and its contents hash, CRC-32 and size must be the trusted ones. Returns `claimed` with every
// digest, CRC and size replaced by what the bytes themselves give.
FileMetainfo CheckDownloadedEntry(unzFile reader, const FileMetainfo& claimed, const FileMetainfo& trusted);

}  // namespace Ferry
