/*
 * Decides whether bytes fetched from a server are the local header and compressed data that a
 * manifest record describes. CheckRemoteRecordBounds compares a mirror's record with the `trusted`
 * one and needs no data; CheckFetchedFile judges the bytes, first their framing, then the
 * compressed hash, and the contents only where the compressed data differs from what `trusted`
 * lists. ArrivingDataHash can hash the data while it arrives, through Feed and one final Finish,
 * which spares the check a second pass over the buffer. With a `trusted` record a mismatch throws
 * SourceRejected; without one it goes to the logger.
 */
#include "ferry/update/FetchedFileCheck.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ferry/base/Hash.h"
#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/zip/ZipRecords.h"
#include "ferry/zip/ZipUtils.h"

namespace Ferry {

namespace {

// A local header stores the length of its extra field in 16 bits, and a record does not tell that
// length, so the bounds check has to allow for the largest.
constexpr uint64_t MAX_LOCAL_EXTRA_SIZE = 0xFFFF;
// Output is inflated into one buffer of this size again and again, so memory does not grow with
// the contents.
constexpr size_t INFLATE_CHUNK = 65536;

// "http://mirror/base/" of a remote record whose archive is "<base>/<rel>".
std::string SourceRoot(const PathAR& zip) {
    // Only the lengths are compared, so `abs` must end in `rel`. When nothing would be left in
    // front, the whole of `abs` stands in, which keeps the root from being empty.
    if (zip.abs.size() > zip.rel.size())
        return zip.abs.substr(0, zip.abs.size() - zip.rel.size());
    return zip.abs;
}

[[noreturn]] void Reject(const FileMetainfo& claimed, const std::string& message) {
    throw SourceRejected(SourceRoot(claimed.zipPath), message);
}

// Where the compressed data starts, or why the bytes are no local header and its data; the
// data's hash when they are.
struct Framing {
    // Empty when framing and hash both hold; the other fields may be used only then.
    std::string problem;
    LocalFileHeader header{};
    uint64_t dataStart = 0;
    HashDigest compressedHash{};
};

// Bytes that are no local header framing its data: the server's archive is not the one its
// manifest describes (replaced since it was listed), which the message says, naming both.
std::string LayoutMismatch(const FileMetainfo& remote, const std::string& what) {
    return formatMessage(
        "The server's file %s no longer matches its manifest: bytes %u-%u should be \"%s\" as the "
        "manifest lists it, but %s",
        remote.zipPath->abs.c_str(), remote.byterange[0], remote.byterange[1] - 1, remote.filename.c_str(),
        what.c_str());
}

// Checks in an order where each step relies on the one before: enough bytes, the signature, the
// sizes, then the hash. `arrived` must come from these same bytes, since only its start and length
// are compared with the header.
Framing FrameFetchedFile(const FileMetainfo& remote, const void* data, uint32_t bytes,
                         const std::optional<ArrivedDataHash>& arrived = std::nullopt) {
    Framing framing;
    const std::string place = GetFullPath(remote.zipPath->abs, remote.filename);
    LocalFileHeader& header = framing.header;
    if (!header.Read(static_cast<const uint8_t*>(data), bytes)) {
        framing.problem = LayoutMismatch(remote, formatMessage("they are %u bytes, too few for a local header", bytes));
        return framing;
    }
    if (header.signature != LocalFileHeader::SIGNATURE) {
        framing.problem = LayoutMismatch(
            remote, formatMessage("they do not start with a local header (signature %08x)", header.signature));
        return framing;
    }
    framing.dataStart = header.FullSize();
    // The sizes must add up exactly, with no bytes left over: a 30-byte header, a 10-byte name, no
    // extra field and 100 bytes of data need `bytes` to be 140. `dataStart` is 64 bits wide, so a
    // huge compressedSize cannot wrap the sum.
    if (framing.dataStart + header.compressedSize != bytes) {
        framing.problem = LayoutMismatch(
            remote, formatMessage("they are %u bytes, and the local header they start with frames %llu (%llu of "
                                  "header, %u of data)",
                                  bytes, (unsigned long long)(framing.dataStart + header.compressedSize),
                                  (unsigned long long)framing.dataStart, header.compressedSize));
        return framing;
    }
    // A hash taken over another stretch of the bytes says nothing about this data, so it is then
    // computed here.
    if (arrived && arrived->dataStart == framing.dataStart && arrived->dataBytes == header.compressedSize) {
        framing.compressedHash = arrived->hash;
    } else {
        Hasher hasher;
        hasher.Update(static_cast<const uint8_t*>(data) + framing.dataStart, header.compressedSize);
        framing.compressedHash = hasher.Finalize();
    }
    if (framing.compressedHash != remote.compressedHash)
        framing.problem = formatMessage("Hash of \"%s\" after download is %s instead of %s", place.c_str(),
                                        framing.compressedHash.Hex().c_str(), remote.compressedHash.Hex().c_str());
    return framing;
}

// `size` may exceed the limit, and `crc` and `hash` then leave out the piece that crossed it, so
// they count only when `complete` is set.
struct Contents {
    bool complete = false;  // inflated to its end, within the limit
    uint64_t size = 0;
    uint32_t crc = 0;
    HashDigest hash{};
};

// The contents of compressed data of `method`, inflated in memory no further than `limit`.
Contents InflateContents(const uint8_t* data, uint32_t size, uint16_t method, uint64_t limit) {
    Contents contents;
    Hasher hasher;
    uLong crc = crc32(0L, Z_NULL, 0);
    auto take = [&](const uint8_t* bytes, size_t count) {
        contents.size += count;
        if (contents.size <= limit) {
            hasher.Update(bytes, count);
            crc = crc32(crc, bytes, uInt(count));
        }
    };
    // Stored data is its own contents. A method other than 0 and 8 leaves `complete` false, so the
    // caller rejects it.
    if (method == 0) {
        take(data, size);
        contents.complete = contents.size <= limit;
    } else if (method == 8) {
        z_stream stream{};
        // Negative window bits select raw deflate, as zip entries hold it, without a zlib header
        // or checksum.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            return contents;
        std::vector<uint8_t> out(INFLATE_CHUNK);
        stream.next_in = const_cast<uint8_t*>(data);
        stream.avail_in = size;
        int result = Z_OK;
        // The limit is tested after each round, so output that expands without end stops at most
        // one chunk past it.
        while (result == Z_OK && contents.size <= limit) {
            stream.next_out = out.data();
            stream.avail_out = uInt(out.size());
            result = inflate(&stream, Z_NO_FLUSH);
            take(out.data(), out.size() - stream.avail_out);
            if (result == Z_BUF_ERROR && stream.avail_in == 0)
                break;  // the data ends before the stream does
        }
        // The stream must end exactly where the data does: bytes behind its end make it incomplete
        // too.
        contents.complete = result == Z_STREAM_END && stream.avail_in == 0 && contents.size <= limit;
        inflateEnd(&stream);
    }
    contents.hash = hasher.Finalize();
    contents.crc = uint32_t(crc);
    return contents;
}

}  // namespace

// With equal compressed hashes the compressed sizes must be equal as well; otherwise the mirror
// may have compressed the same contents differently, and zlib's worst case for their size is the
// ceiling.
void CheckRemoteRecordBounds(const FileMetainfo& claimed, const FileMetainfo& trusted) {
    const bool sameBytes = claimed.compressedHash == trusted.compressedHash;
    const uint64_t maxCompressed = sameBytes ? trusted.compressedSize : compressBound(uLong(trusted.contentsSize));
    const uint64_t header = LocalFileHeader::SIZE + claimed.filename.size();
    const uint64_t length = uint64_t(claimed.byterange[1]) - claimed.byterange[0];
    // The order of the range is tested first because `length` wraps to a huge number when the
    // range is reversed. For a 10-byte name and 100 compressed bytes the length must lie between
    // 140 and 65675 (40 + 65535 + 100).
    const bool fits = claimed.byterange[0] <= claimed.byterange[1] && claimed.compressedSize <= maxCompressed &&
                      (!sameBytes || claimed.compressedSize == trusted.compressedSize) &&
                      claimed.contentsSize == trusted.contentsSize && claimed.crc32 == trusted.crc32 &&
                      length >= header + claimed.compressedSize &&
                      length <= header + MAX_LOCAL_EXTRA_SIZE + claimed.compressedSize;
    if (!fits)
        Reject(claimed, formatMessage("Mirror %s gives %s||%s the byte range %u-%u for %u compressed bytes, which does "
                                      "not fit the %u compressed and %u contents bytes of the trusted manifest",
                                      SourceRoot(claimed.zipPath).c_str(), claimed.zipPath->rel.c_str(),
                                      claimed.filename.c_str(), claimed.byterange[0], claimed.byterange[1],
                                      claimed.compressedSize, trusted.compressedSize, trusted.contentsSize));
}

void CheckFetchedFile(const FileMetainfo& remote, const void* data, uint32_t bytes) {
    Framing framing = FrameFetchedFile(remote, data, bytes);
    if (!framing.problem.empty())
        g_logger->errorf(lcFailure, "%s", framing.problem.c_str());
}

// Takes chunks cut at any point, in order. With a 10-byte name and no extra field, a chunk of 20
// bytes only fills `_header`; of a following 50, 10 complete the fixed part, 10 are the name and
// 30 are hashed.
void ArrivingDataHash::Feed(const uint8_t* data, size_t length) {
    // After a failure a chunk is missing from the hash, so no later one may be added.
    if (_failed)
        return;
    // UINT64_MAX means that the fixed part of the header has not been read yet.
    if (_dataStart == UINT64_MAX) {
        const size_t taken = std::min(length, LocalFileHeader::SIZE - _header.size());
        _header.append(reinterpret_cast<const char*>(data), taken);
        data += taken;
        length -= taken;
        LocalFileHeader header;
        if (!header.Read(reinterpret_cast<const uint8_t*>(_header.data()), _header.size()))
            return;
        // The name and extra field are skipped as they come.
        _dataStart = header.FullSize();
    }
    // `_header` also counts how far the bytes have come, so it must grow to `_dataStart` before
    // data is hashed.
    if (_header.size() < _dataStart) {
        const size_t skipped = size_t(std::min<uint64_t>(length, _dataStart - _header.size()));
        _header.append(reinterpret_cast<const char*>(data), skipped);
        data += skipped;
        length -= skipped;
    }
    if (length == 0)
        return;
    try {
        if (!_hash)
            _hash = std::make_unique<BackgroundHash>(_executor);
        _hash->Feed(data, length);
    } catch (const std::exception&) {
        _failed = true;  // no memory: the check hashes by itself
        _hash.reset();
    }
}

// To be called once, after the last Feed, because it gives up `_hash`. Without a complete header
// there is no result; a header with no data behind it gets the hash of zero bytes.
std::optional<ArrivedDataHash> ArrivingDataHash::Finish() {
    if (_failed || _dataStart == UINT64_MAX || _header.size() < _dataStart)
        return std::nullopt;
    ArrivedDataHash arrived;
    arrived.dataStart = _dataStart;
    if (_hash) {
        arrived.dataBytes = _hash->BytesFed();
        arrived.hash = _hash->Finish();
        _hash.reset();
    } else {
        arrived.hash = Hasher().Finalize();
    }
    return arrived;
}

// The bytes must match the mirror's own record first. If their hash is also the one in `trusted`,
// nothing needs inflating; otherwise the contents decide.
void CheckFetchedFile(const FileMetainfo& remote, const FileMetainfo& trusted, const void* data, uint32_t bytes,
                      const std::optional<ArrivedDataHash>& arrived) {
    Framing framing = FrameFetchedFile(remote, data, bytes, arrived);
    if (!framing.problem.empty())
        Reject(remote, framing.problem);
    if (framing.compressedHash == trusted.compressedHash)
        return;  // the very bytes the trusted manifest describes
    const std::string root = SourceRoot(remote.zipPath);
    const char* archive = remote.zipPath->rel.c_str();
    const char* file = remote.filename.c_str();
    // The repacker copies these bytes under the record's method, so the header must agree.
    if (framing.header.method != remote.compressionMethod)
        Reject(remote, formatMessage("Mirror %s serves %s||%s with compression method %u instead of its record's %u",
                                     root.c_str(), archive, file, framing.header.method, remote.compressionMethod));
    Contents contents = InflateContents(static_cast<const uint8_t*>(data) + framing.dataStart,
                                        framing.header.compressedSize, framing.header.method, trusted.contentsSize);
    if (!contents.complete)
        Reject(remote, formatMessage("Mirror %s serves %s||%s that does not inflate to the %u bytes of the trusted "
                                     "manifest",
                                     root.c_str(), archive, file, trusted.contentsSize));
    // `complete` only rules out contents that are too long, so shorter ones are caught here by
    // their size.
    if (contents.size != trusted.contentsSize || contents.crc != trusted.crc32 || contents.hash != trusted.contentsHash)
        Reject(remote, formatMessage("Mirror %s serves other contents for %s||%s: contents hash %s instead of %s of "
                                     "the trusted manifest",
                                     root.c_str(), archive, file, contents.hash.Hex().c_str(),
                                     trusted.contentsHash.Hex().c_str()));
}

}  // namespace Ferry
