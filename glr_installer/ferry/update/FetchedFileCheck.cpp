#include "ferry/update/FetchedFileCheck.h"

#include <cstring>

#include "ferry/base/Hash.h"
#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/zip/ZipUtils.h"

namespace Ferry {

void CheckFetchedFile(const FileMetainfo& remote, const void* data, uint32_t bytes) {
    const std::string place = GetFullPath(remote.zipPath.abs, remote.filename);
    ZipLocalHeader header;
    if (bytes < sizeof(header))
        g_logger->errorf(lcFailure, "Download of \"%s\" holds %u bytes, too few for a local header", place.c_str(),
                         bytes);
    memcpy(&header, data, sizeof(header));
    if (header.magic != ZIP_LOCAL_HEADER_MAGIC)
        g_logger->errorf(lcFailure, "Download of \"%s\" does not start with a local header (signature %08x)",
                         place.c_str(), header.magic);
    const uint64_t dataStart = sizeof(header) + uint64_t(header.filenameLen) + header.extraLen;
    if (dataStart + header.compSize != bytes)
        g_logger->errorf(lcFailure,
                         "Download of \"%s\" is %u bytes, but its local header frames %llu (%llu of header, %u of "
                         "data)",
                         place.c_str(), bytes, (unsigned long long)(dataStart + header.compSize),
                         (unsigned long long)dataStart, header.compSize);
    Hasher hasher;
    hasher.Update(static_cast<const uint8_t*>(data) + dataStart, header.compSize);
    const HashDigest obtained = hasher.Finalize();
    if (obtained != remote.compressedHash)
        g_logger->errorf(lcFailure, "Hash of \"%s\" after download is %s instead of %s", place.c_str(),
                         obtained.Hex().c_str(), remote.compressedHash.Hex().c_str());
}

}  // namespace Ferry
