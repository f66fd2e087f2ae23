#include "ferry/update/ReadBack.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ferry/base/Logging.h"
#include "ferry/base/ParallelFor.h"

namespace Ferry {

namespace {

constexpr size_t READ_CHUNK = 1u << 20;
// Small entries go in blocks, so that handing them out costs less than hashing them.
constexpr int ENTRIES_PER_BLOCK = 16;

struct ReadFailure {
    int error = 0;       // errno of a failed read
    bool ended = false;  // the file ended inside the extent
    uint64_t at = 0;
};

}  // namespace

std::vector<HashDigest> HashExtentsOfFile(const std::string& path, const std::vector<DataExtent>& extents,
                                          int threadsNum) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        g_logger->errorf(lcCantOpenFile, "Failed to open file \"%s\" (%s)", path.c_str(), strerror(errno));
    std::vector<HashDigest> digests(extents.size());
    std::vector<ReadFailure> failures(extents.size());
    // The workers only read and hash: whatever fails is reported below, on this thread, so
    // that no worker writes to the log.
    ParallelFor(
        0, int(extents.size()),
        [&](int i) {
            thread_local std::vector<uint8_t> buffer(READ_CHUNK);
            const DataExtent& extent = extents[size_t(i)];
            Hasher hasher;
            for (uint64_t done = 0; done < extent.size;) {
                size_t want = size_t(std::min<uint64_t>(READ_CHUNK, extent.size - done));
                ssize_t n = pread(fd, buffer.data(), want, off_t(extent.offset + done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    failures[size_t(i)] = {n < 0 ? errno : 0, n == 0, extent.offset + done};
                    return;
                }
                hasher.Update(buffer.data(), uint64_t(n));
                done += uint64_t(n);
            }
            digests[size_t(i)] = hasher.Finalize();
        },
        threadsNum, ENTRIES_PER_BLOCK);
    close(fd);
    for (const ReadFailure& failure : failures) {
        if (failure.ended)
            g_logger->errorf(lcFailure, "File %s ends at offset %llu, inside the data written there", path.c_str(),
                             (unsigned long long)failure.at);
        if (failure.error)
            g_logger->errorf(lcFailure, "Failed to read file %s: %s", path.c_str(), strerror(failure.error));
    }
    return digests;
}

}  // namespace Ferry
