#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ferry/base/BackgroundHash.h"
#include "ferry/base/Logging.h"
#include "ferry/manifest/Manifest.h"

namespace Ferry {

// Thrown when a source's records or bytes cannot stand for the trusted file: the update may
// take the file from another source instead. Never logged as an error where it is thrown.
class SourceRejected : public ErrorException {
public:
    SourceRejected(std::string sourceRoot_, const std::string& message)
        : ErrorException(message, lcFailure), sourceRoot(std::move(sourceRoot_)) {}
    std::string sourceRoot;  // the mirror's base URL
    // Its answers failed in a way that may pass by itself (UrlFailed::Transient): worth asking again.
    bool transient = false;
};

// Refuses (SourceRejected) a remote record that could not hold `trusted`, the target's record:
// its sizes and CRC must be the trusted ones (its compressed size, when it is compressed
// otherwise, no more than the contents can take), and its byte range one local header and that
// data, so that a mirror cannot make a download larger than the file.
void CheckRemoteRecordBounds(const FileMetainfo& claimed, const FileMetainfo& trusted);

// The hash of a remote file's compressed data, worked out on an executor's workers while the file
// arrives: the check of a large file then need not hash it again after its last byte.
struct ArrivedDataHash {
    uint64_t dataStart = 0;  // where the hashed bytes began: the end of the local header read
    uint64_t dataBytes = 0;
    HashDigest hash{};
};

// Fed a download's bytes in order from its first; reads the local header to know where the
// data starts and hashes what follows. Any failure only leaves the check to hash by itself.
class ArrivingDataHash {
public:
    explicit ArrivingDataHash(Executor& executor) : _executor(executor) {}
    void Feed(const uint8_t* data, size_t length);
    // Waits for the hash; none when the bytes never got past a local header or hashing failed.
    std::optional<ArrivedDataHash> Finish();

private:
    Executor& _executor;
    std::string _header;  // the first bytes, until the local header's size is known
    uint64_t _dataStart = UINT64_MAX;
    std::unique_ptr<BackgroundHash> _hash;
    bool _failed = false;
};

// Checks one remote file's bytes as the downloader hands them over (its local header and
// compressed data) against its record, before anything is written: wrong bytes from a mirror
// never reach the disk, and what is written is verified from the first byte. The local header
// must frame exactly the compressed data, whose hash must be the record's.
void CheckFetchedFile(const FileMetainfo& remote, const void* data, uint32_t bytes);

// The same, and the bytes must prove `trusted`: the record's compressed hash stands only when it
// is the trusted one; otherwise the data is inflated, no further than the trusted size, and its
// contents hash, CRC-32 and size must be the trusted ones. Throws SourceRejected.
// `arrived`, when it covers exactly the data the header frames, stands for hashing that data.
void CheckFetchedFile(const FileMetainfo& remote, const FileMetainfo& trusted, const void* data, uint32_t bytes,
                      const std::optional<ArrivedDataHash>& arrived = std::nullopt);

}  // namespace Ferry
