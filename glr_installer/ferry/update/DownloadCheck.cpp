/*
 * Decides whether an archive entry taken from a mirror may stand for the file the trusted manifest
 * describes, and throws SourceRejected when it may not. CheckRemoteRecordBounds compares records
 * alone and needs no downloaded bytes. CheckDownloadedEntry reads the entry the caller has made
 * current in the reader: first raw, to match the claimed compressed hash, then a second time
 * inflated, only when that hash is not the trusted one. Both reads share one digest routine that
 * stops as soon as a size limit is passed.
 */
#include "ferry/update/DownloadCheck.h"

#include <zlib.h>

#include <vector>

#include "ferry/base/Hash.h"
#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"

namespace Ferry {

namespace {

constexpr size_t READ_CHUNK = 65536;
constexpr uint64_t ZIP_LOCAL_HEADER_SIZE = 30;
// The zip local header stores the extra field's length in 16 bits, so a byte range can exceed
// header, name and data by no more than this.
constexpr uint64_t MAX_LOCAL_EXTRA_SIZE = 0xFFFF;

// The callers look at `complete` before the other fields: after a failed open or a passed limit
// the digests do not cover the entry.
struct EntryDigest {
    HashDigest hash;
    uint32_t crc = 0;
    uint64_t size = 0;
    bool complete = false;  // read to its end without an error and within the limit
};

// Reads the current entry, raw or inflated, but never more than `limit` bytes past which it
// could not be the file wanted anyway.
EntryDigest DigestCurrentEntry(unzFile reader, bool raw, uint64_t limit) {
    EntryDigest digest;
    if (unzOpenCurrentFile2(reader, nullptr, nullptr, raw ? 1 : 0) != UNZ_OK)
        return digest;
    Hasher hasher;
    uLong crc = crc32(0L, Z_NULL, 0);
    std::vector<uint8_t> buffer(READ_CHUNK);
    int got = 0;
    while ((got = unzReadCurrentFile(reader, buffer.data(), unsigned(buffer.size()))) > 0) {
        // Counted before hashing, so the chunk that passes the limit stays out of both digests.
        // With a limit of 100000 and full chunks, the second one brings the size to 131072 and
        // ends the loop.
        digest.size += uint64_t(got);
        if (digest.size > limit)
            break;
        hasher.Update(buffer.data(), uint64_t(got));
        crc = crc32(crc, buffer.data(), uInt(got));
    }
    // The close compares a CRC the sender chose; only the CRC computed here counts.
    unzCloseCurrentFile(reader);
    digest.hash = hasher.Finalize();
    digest.crc = uint32_t(crc);
    digest.complete = got == 0 && digest.size <= limit;
    return digest;
}

// "http://mirror/base/" of a remote record whose archive is "<base>/<rel>".
std::string SourceRoot(const PathAR& zip) {
    // Cuts `rel` off the end by length alone: an `abs` of 26 characters with a `rel` of 7 leaves
    // the first 19.
    if (zip.abs.size() > zip.rel.size())
        return zip.abs.substr(0, zip.abs.size() - zip.rel.size());
    return zip.abs;
}

[[noreturn]] void Reject(const FileMetainfo& claimed, const std::string& message) {
    throw SourceRejected{SourceRoot(claimed.zipPath), message, ""};
}

}  // namespace

void CheckRemoteRecordBounds(const FileMetainfo& claimed, const FileMetainfo& trusted) {
    const bool sameBytes = claimed.compressedHash == trusted.compressedHash;
    // Contents compressed in another way may be larger than the trusted data, but not beyond
    // zlib's own bound: roughly 1000300 bytes for contents of 1000000.
    const uint64_t maxCompressed = sameBytes ? trusted.compressedSize : compressBound(uLong(trusted.contentsSize));
    const uint64_t header = ZIP_LOCAL_HEADER_SIZE + claimed.filename.size();
    // A reversed range wraps to a huge number here; the order test at the start of `fits` refuses
    // it.
    const uint64_t length = uint64_t(claimed.byterange[1]) - claimed.byterange[0];
    const bool fits = claimed.byterange[0] <= claimed.byterange[1] && claimed.compressedSize <= maxCompressed &&
                      (!sameBytes || claimed.compressedSize == trusted.compressedSize) &&
                      claimed.contentsSize == trusted.contentsSize && length >= header + claimed.compressedSize &&
                      length <= header + MAX_LOCAL_EXTRA_SIZE + claimed.compressedSize;
    if (!fits)
        Reject(
            claimed,
            formatMessage("Mirror %s gives %s||%s the byte range %u-%u for %u compressed bytes, which does not fit the "
                          "%u compressed and %u contents bytes of the trusted manifest",
                          SourceRoot(claimed.zipPath).c_str(), claimed.zipPath.rel.c_str(), claimed.filename.c_str(),
                          claimed.byterange[0], claimed.byterange[1], claimed.compressedSize, trusted.compressedSize,
                          trusted.contentsSize));
}

FileMetainfo CheckDownloadedEntry(unzFile reader, const FileMetainfo& claimed, const FileMetainfo& trusted) {
    const std::string place = GetFullPath(claimed.zipPath.abs, claimed.filename);
    // More data than claimed trips the limit and less fails the size test, so the hash compared
    // next covers exactly compressedSize bytes.
    EntryDigest raw = DigestCurrentEntry(reader, true, claimed.compressedSize);
    if (!raw.complete || raw.size != claimed.compressedSize)
        Reject(claimed, formatMessage("Compressed data of \"%s\" after download is not %u bytes long", place.c_str(),
                                      claimed.compressedSize));
    if (raw.hash != claimed.compressedHash)
        Reject(claimed, formatMessage("Hash of \"%s\" after download is %s instead of %s", place.c_str(),
                                      raw.hash.Hex().c_str(), claimed.compressedHash.Hex().c_str()));

    FileMetainfo checked = claimed;
    checked.compressedHash = raw.hash;
    if (raw.hash == trusted.compressedHash) {
        // The very bytes the trusted manifest describes, so its description holds for them.
        checked.contentsHash = trusted.contentsHash;
        checked.crc32 = trusted.crc32;
        checked.contentsSize = trusted.contentsSize;
        return checked;
    }

    // Same file, compressed otherwise: the entry is opened again from its start and inflated, at
    // most one chunk past the trusted size.
    EntryDigest contents = DigestCurrentEntry(reader, false, trusted.contentsSize);
    const std::string root = SourceRoot(claimed.zipPath);
    const char* archive = claimed.zipPath.rel.c_str();
    const char* file = claimed.filename.c_str();
    if (!contents.complete)
        Reject(claimed,
               formatMessage("Mirror %s serves %s||%s that does not inflate to the %u bytes of the trusted manifest",
                             root.c_str(), archive, file, trusted.contentsSize));
    // `complete` rules out only too many bytes; contents that end early are caught by the size
    // comparison here.
    if (contents.size != trusted.contentsSize || contents.crc != trusted.crc32 || contents.hash != trusted.contentsHash)
        Reject(claimed,
               formatMessage(
                   "Mirror %s serves other contents for %s||%s: contents hash %s instead of %s of the trusted "
                   "manifest",
                   root.c_str(), archive, file, contents.hash.Hex().c_str(), trusted.contentsHash.Hex().c_str()));
    // These equal the trusted values by now, while the compressed hash and size stay those of the
    // mirror's own compression, so the record describes the bytes actually at hand.
    checked.contentsHash = contents.hash;
    checked.crc32 = contents.crc;
    checked.contentsSize = uint32_t(contents.size);
    return checked;
}

}  // namespace Ferry
