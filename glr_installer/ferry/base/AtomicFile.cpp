/*
 * Replaces a file by way of a temporary name and a rename. The order is Create, Write, Close,
 * Commit, or ClearTemporaryName, an outside writer, then Commit. Two flags tell Discard, which the
 * destructor also runs, whether a temporary is left to remove.
 */
#include "ferry/base/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"

namespace Ferry {

// The default name is built from _path, since the parameter has been moved from by then; this
// relies on _path being declared before _temporary.
AtomicFile::AtomicFile(std::string path, std::string temporaryPath)
    : _path(std::move(path)), _temporary(temporaryPath.empty() ? _path + TEMPORARY_SUFFIX : std::move(temporaryPath)) {}

AtomicFile::~AtomicFile() {
    Discard();
}

int AtomicFile::Create(unsigned mode) {
    // Set before the attempt, so that Discard also cleans up after a creation that failed.
    _created = true;
    _fd.Reset(CreateFreshFile(_temporary, mode));
    return _fd ? 0 : errno;
}

void AtomicFile::ClearTemporaryName() {
    _created = true;
    // A leftover or a link under the name, dangling or not, is ours to remove, never to follow.
    if (IsNameTaken(_temporary))
        RemoveFile(_temporary);
}

int AtomicFile::Write(const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = write(_fd.get(), at, size);
        if (written < 0 && errno == EINTR)
            continue;
        // A write of zero bytes sets no errno and would loop forever, so it is reported as a full
        // disk.
        if (written <= 0)
            return written < 0 ? errno : ENOSPC;
        at += written;
        size -= size_t(written);
    }
    return 0;
}

int AtomicFile::Close() {
    return _fd.Close() == 0 ? 0 : errno;
}

void AtomicFile::Commit() {
    // No descriptor is open here if the caller has closed it or another writer made the file.
    if (_fd) {
        const int error = Close();
        if (error != 0)
            g_logger->errorf(lcFailure, "Failed to write file \"%s\" (%s)", _temporary.c_str(),
                             SystemErrorText(error).c_str());
    }
    RenameFile(_temporary, _path);
    // Set only after the rename, so a rename that throws leaves the temporary to Discard.
    _committed = true;
}

void AtomicFile::Discard() {
    _fd.Reset();
    if (_created && !_committed) {
        // Only a file of ours: the name may hold what Create() refused to open (a directory).
        struct stat info;
        if (lstat(_temporary.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
            unlink(_temporary.c_str());
    }
    // Makes a second Discard, such as the destructor's, do nothing.
    _created = false;
}

void WriteFileAtomically(const std::string& path, const void* data, size_t size, unsigned mode) {
    AtomicFile file(path);
    if (int error = file.Create(mode))
        g_logger->errorf(lcCantOpenFile, "Failed to open file \"%s\" (%s)", path.c_str(),
                         OpenFailureText(error).c_str());
    int error = file.Write(data, size);
    // Closed here because a failure inside Commit would name the temporary instead of `path`.
    if (error == 0)
        error = file.Close();
    if (error != 0)
        g_logger->errorf(lcFailure, "Failed to write file \"%s\" (%s)", path.c_str(), SystemErrorText(error).c_str());
    file.Commit();
}

}  // namespace Ferry
