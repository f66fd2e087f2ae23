#include "ferry/base/RunLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"

namespace Ferry {

namespace {
const char* const STATE_DIR = ".ferry";
const char* const LOCK_FILE = "lock";
}  // namespace

RunLock::RunLock(const std::string& rootDir) {
    const std::string dir = rootDir + "/" + STATE_DIR;
    CreateDir(dir);
    const std::string path = dir + "/" + LOCK_FILE;
    CheckDirectoryInsideRoot(path, rootDir);
    _fd = OpenRegularFile(path, O_RDWR | O_CREAT);
    if (_fd < 0)
        g_logger->errorf(lcCantOpenFile, "Failed to open file \"%s\" (%s)", path.c_str(),
                         OpenFailureText(errno).c_str());
    if (flock(_fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        Release();
        if (error == EWOULDBLOCK)
            g_logger->errorf(lcFailure, "Another update is running in %s: wait until it has finished, then start again",
                             rootDir.c_str());
        g_logger->errorf(lcFailure, "Failed to lock %s (%s)", path.c_str(), SystemErrorText(error).c_str());
    }
}

RunLock::~RunLock() {
    Release();
}

void RunLock::Release() {
    if (_fd >= 0)
        close(_fd);
    _fd = -1;
}

}  // namespace Ferry
