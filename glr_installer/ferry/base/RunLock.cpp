#include "ferry/base/RunLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"

namespace Ferry {

namespace {
const char* const STATE_DIR = ".ferry";
const char* const LOCK_FILE = "lock";
constexpr int MAX_LOCK_ATTEMPTS = 10;

// Neither a regular file nor a folder: what stands there is not followed.
bool IsSpecialFile(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}
}  // namespace

RunLock::RunLock(const std::string& rootDir) {
    _dir = rootDir + "/" + STATE_DIR;
    CreateDir(_dir);
    _path = _dir + "/" + LOCK_FILE;
    CheckDirectoryInsideRoot(_path, rootDir);
    // The holder removes the file when it lets go; a lock taken on a file removed meanwhile
    // guards nothing, so it is taken again on the file now under the name.
    for (int attempt = 0; !_fd; attempt++) {
        _fd.Reset(OpenRegularFile(_path, O_RDWR | O_CREAT));
        const int openError = _fd ? 0 : errno;
        // Runs lock regular files only, so a link, a FIFO or a socket at the name guards nothing:
        // ours to replace, the name removed and never followed or opened.
        if (!_fd && attempt < MAX_LOCK_ATTEMPTS && IsSpecialFile(_path) && unlink(_path.c_str()) == 0)
            continue;
        // Another run that let go removed the empty directory meanwhile.
        if (openError == ENOENT && attempt < MAX_LOCK_ATTEMPTS) {
            CreateDir(_dir);
            continue;
        }
        if (!_fd)
            g_logger->errorf(lcCantOpenFile, "Failed to open file \"%s\" (%s)", _path.c_str(),
                             OpenFailureText(openError).c_str());
        if (flock(_fd.get(), LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            _fd.Reset();
            if (error == EWOULDBLOCK)
                g_logger->errorf(lcAnotherRun,
                                 "Another update is running in %s: wait until it has finished, then start again",
                                 rootDir.c_str());
            g_logger->errorf(lcFailure, "Failed to lock %s (%s)", _path.c_str(), SystemErrorText(error).c_str());
        }
        struct stat held, named;
        if (fstat(_fd.get(), &held) != 0 || stat(_path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            _fd.Reset();
            if (attempt == MAX_LOCK_ATTEMPTS)
                g_logger->errorf(lcFailure, "Failed to lock %s: it keeps being replaced", _path.c_str());
        }
    }
}

RunLock::~RunLock() {
    Release();
}

void RunLock::Release() {
    if (!_fd)
        return;
    // Removed while still held, so that no other run can hold the same file meanwhile.
    unlink(_path.c_str());
    _fd.Reset();
    // Only when empty: kept downloads and the installer's state stay.
    RemoveEmptyDirectory(_dir);
}

}  // namespace Ferry
