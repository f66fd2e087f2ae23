#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ferry/base/Executor.h"
#include "ferry/base/Hash.h"

// A checksummed zip is a minizip archive whose first entry, stored uncompressed, holds
// CHECKSUMMED_HASH_PREFIX + the hex digest of the payload entry that follows it. The text
// lies at offset 38, so the first 128 bytes of a remote file are enough to learn the digest.

namespace Ferry {

extern const char* const CHECKSUMMED_HASH_FILENAME;  // "hash.txt"
extern const char* const CHECKSUMMED_HASH_PREFIX;    // "frMH:"
extern const size_t HASH_PREFIX_LEN;                 // strlen(CHECKSUMMED_HASH_PREFIX)
extern const size_t HASH_SIZE;                       // length of a digest's hex form

// Replaces whatever is at zipPath only once the new archive is complete. The bytes written
// depend only on the payload and `filename`. Deflated and hashed on the executor's workers, or
// on the calling thread alone without one.
void WriteChecksummedZip(const char* zipPath, const void* data, uint32_t size, const char* filename,
                         Executor* executor = nullptr);

// The digest stored in the hash entry; the payload is not read.
HashDigest GetHashOfChecksummedZip(const char* zipPath);

// The payload entry's contents, verified against the stored digest; an entry that declares more
// than `maxSize` bytes is refused before it is read. Hashed beside the inflation on the
// executor's workers, or on the calling thread alone without one.
std::vector<uint8_t> ReadChecksummedZip(const char* zipPath, const char* filename, uint64_t maxSize = UINT32_MAX,
                                        Executor* executor = nullptr);

}  // namespace Ferry
