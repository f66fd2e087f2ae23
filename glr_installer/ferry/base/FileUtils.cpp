#include "ferry/base/FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StdString.h"

namespace Ferry {

StdioFileHolder::StdioFileHolder(const char* path, const char* mode) : _file(fopen(path, mode)) {
    if (!_file)
        g_logger->errorf(lcCantOpenFile, "Failed to open file \"%s\" (%s)", path, SystemErrorText(errno).c_str());
}

StdioFileHolder::~StdioFileHolder() {
    if (_file)
        fclose(_file);
}

StdioFileHolder& StdioFileHolder::operator=(StdioFileHolder&& other) noexcept {
    if (this != &other) {
        if (_file)
            fclose(_file);
        _file = other._file;
        other._file = nullptr;
    }
    return *this;
}

int StdioFileHolder::Close() {
    int result = _file ? fclose(_file) : 0;
    _file = nullptr;
    return result;
}

void RemoveFile(const std::string& path) {
    if (remove(path.c_str()) != 0)
        g_logger->errorf(lcFailure, "Failed to remove file %s (%s)", path.c_str(), SystemErrorText(errno).c_str());
}

namespace {

// fsync through a descriptor of its own: the writer (minizip, stdio) has closed the file by now.
// A path that does not open is left to the caller's next step to report.
void SyncPath(const std::string& path, int flags) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0)
        return;
    int result = fsync(fd);
    int error = errno;
    close(fd);
    // EINVAL: a file system without sync support (some FUSE mounts) where there is nothing to wait for.
    if (result != 0 && error != EINVAL)
        g_logger->errorf(lcFailure, "Failed to flush %s to disk (%s)", path.c_str(), SystemErrorText(error).c_str());
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void RenameFile(const std::string& oldPath, const std::string& newPath) {
    SyncPath(oldPath, 0);
    if (rename(oldPath.c_str(), newPath.c_str()) != 0)
        g_logger->errorf(lcFailure, "Failed to rename file %s to %s (%s)", oldPath.c_str(), newPath.c_str(),
                         SystemErrorText(errno).c_str());
    SyncPath(DirectoryOf(newPath), O_DIRECTORY);
    if (DirectoryOf(oldPath) != DirectoryOf(newPath))
        SyncPath(DirectoryOf(oldPath), O_DIRECTORY);
}

void SyncFileToDisk(const std::string& path) {
    SyncPath(path, 0);
    SyncPath(DirectoryOf(path), O_DIRECTORY);
}

bool CreateDir(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0)
        return true;
    int error = errno;
    if (error == EEXIST)
        return false;
    g_logger->errorf(lcFailure, "Failed to create directory %s (%s)", path.c_str(), SystemErrorText(error).c_str());
}

void CreateDirectoriesForFile(const std::string& filePath, const std::string& rootDir) {
    PathAR path = PathAR::FromAbs(filePath, rootDir);
    std::vector<std::string> pieces;
    stdext::split(pieces, path.rel, "/");
    std::string current = rootDir;
    if (!current.empty() && current.back() == '/')
        current.pop_back();
    for (size_t i = 0; i + 1 < pieces.size(); i++) {
        current += "/" + pieces[i];
        CreateDir(current);
    }
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    StdioFileHolder file(path.c_str(), "rb");
    struct stat info;
    if (fstat(fileno(file), &info) != 0)
        g_logger->errorf(lcFailure, "Failed to read file \"%s\" (%s)", path.c_str(), SystemErrorText(errno).c_str());
    // A directory opens for reading on Linux; reading it fails only later.
    if (!S_ISREG(info.st_mode))
        g_logger->errorf(lcFailure, "Failed to read file \"%s\" (not a regular file)", path.c_str());
    size_t size = size_t(info.st_size);
    std::vector<uint8_t> data(size);
    size_t numRead = size == 0 ? 0 : fread(data.data(), 1, size, file);
    if (numRead != size) {
        int error = ferror(file) ? errno : 0;
        g_logger->errorf(lcFailure, "Failed to read file \"%s\" (read %zu of %zu bytes%s%s)", path.c_str(), numRead,
                         size, error ? ": " : ", the file shrank", error ? strerror(error) : "");
    }
    return data;
}

std::vector<std::string> EnumerateFilesInDirectory(const std::string& rootDir, bool skipBadEntries) {
    std::vector<std::string> result;
    for (const stdext::path& entry : stdext::recursive_directory_enumerate(rootDir)) {
        try {
            if (!stdext::is_regular_file(entry))
                continue;
            result.push_back(PathAR::FromAbs(entry.string(), rootDir).rel);
        } catch (const std::exception&) {
            if (!skipBadEntries)
                throw;
        }
    }
    return result;
}

}  // namespace Ferry
