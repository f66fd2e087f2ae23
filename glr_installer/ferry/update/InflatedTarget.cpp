/*
 * Turns a fetched deflate entry into stored bytes and proves them against the trusted record. The
 * first function picks the case from the records alone; the second inflates into the caller's
 * buffer and reports by string, where empty means accepted.
 */
#include "ferry/update/InflatedTarget.h"

#include <zlib.h>

#include "ferry/base/Hash.h"
#include "ferry/base/Logging.h"
#include "ferry/zip/StrongDeflate.h"

namespace Ferry {

namespace {

constexpr uint16_t METHOD_STORED = 0;
constexpr uint16_t METHOD_DEFLATED = 8;

}  // namespace

bool InflatesToStoredTarget(const FileMetainfo& remote, const std::vector<const FileMetainfo*>& targets) {
    if (remote.compressionMethod != METHOD_DEFLATED || targets.empty())
        return false;
    // One target that is not stored, or that shares the remote's compressed hash, rules out the
    // whole set.
    for (const FileMetainfo* target : targets)
        if (target->compressionMethod != METHOD_STORED || target->compressedHash == remote.compressedHash)
            return false;
    return true;
}

std::string InflateTrustedContents(const uint8_t* data, uint32_t size, const FileMetainfo& trusted, uint8_t* out) {
    if (!InflateExactlyInto(data, size, out, trusted.contentsSize))
        return formatMessage("does not inflate to the %u bytes of the trusted manifest", trusted.contentsSize);
    // Both checks cover exactly contentsSize bytes, the only length that gets past the inflation
    // above.
    const uint32_t crc = uint32_t(crc32(0L, out, uInt(trusted.contentsSize)));
    const HashDigest hash = Hasher().Update(out, trusted.contentsSize).Finalize();
    if (crc != trusted.crc32 || hash != trusted.contentsHash)
        return formatMessage(
            "inflates to other contents: contents hash %s and CRC-32 %08x instead of %s and %08x of "
            "the trusted manifest",
            hash.Hex().c_str(), crc, trusted.contentsHash.Hex().c_str(), trusted.crc32);
    return "";
}

}  // namespace Ferry
