/*
 * Gives tests a file system that really runs out of space: a sized tmpfs, a filler file that takes
 * all but a chosen remainder, and a writer that uses up the rest. A refused mount is only
 * recorded, so check mounted() first.
 */
#include "support/SmallFilesystem.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testing_support {

SmallFilesystem::SmallFilesystem(uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", _dir.path().c_str(), "tmpfs", 0, options.c_str()) == 0)
        _mounted = true;
    else
        _error = strerror(errno);
}

SmallFilesystem::~SmallFilesystem() {
    // Detaching works even while a file on it is open, and comes before _dir removes the
    // directory.
    if (_mounted)
        umount2(_dir.path().c_str(), MNT_DETACH);
}

uint64_t SmallFilesystem::FreeBytes() const {
    struct statvfs info {};
    EXPECT_EQ(statvfs(path().c_str(), &info), 0);
    return uint64_t(info.f_bavail) * info.f_frsize;
}

void SmallFilesystem::LeaveFree(uint64_t bytes) {
    const std::string filler = path() + "/" + FILLER;
    // The old filler goes first, so that the free space measured below includes what it held.
    unlink(filler.c_str());
    if (bytes == 0)
        return;
    const uint64_t free = FreeBytes();
    ASSERT_GT(free, bytes);
    const int fd = open(filler.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Rounding down to whole pages leaves at least `bytes` free, never less.
    EXPECT_EQ(posix_fallocate(fd, 0, off_t((free - bytes) / PAGE * PAGE)), 0);
    close(fd);
}

void FillUp(const std::string& path) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    // Single bytes fill what remains once a whole block no longer fits.
    for (size_t chunk : {block.size(), size_t(1)})
        while (write(fd, block.data(), chunk) == ssize_t(chunk)) {
        }
    close(fd);
}

}  // namespace testing_support
