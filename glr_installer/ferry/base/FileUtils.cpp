#include "ferry/base/FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StdString.h"

namespace Ferry {

StdioFileHolder::StdioFileHolder(const char* path, const char* mode) : _file(fopen(path, mode)) {
    if (!_file)
        g_logger->errorf(lcCantOpenFile, "Failed to open file \"%s\"", path);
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

bool IfFileExists(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    fclose(f);
    return true;
}

void RemoveFile(const std::string& path) {
    int result = remove(path.c_str());
    if (result != 0)
        g_logger->errorf(lcFailure, "Failed to remove file %s (error %d)", path.c_str(), result);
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
        g_logger->errorf(lcFailure, "Failed to flush %s to disk (error %d)", path.c_str(), error);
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
    int result = rename(oldPath.c_str(), newPath.c_str());
    if (result != 0)
        g_logger->errorf(lcFailure, "Failed to rename file %s to %s (error %d)", oldPath.c_str(), newPath.c_str(),
                         result);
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
    g_logger->errorf(lcFailure, "Failed to create directory %s (error %d)", path.c_str(), error);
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
    // A directory opens and seeks "successfully" to a huge end offset on Linux.
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode))
        g_logger->errorf(lcFailure, "Failed to read file \"%s\"", path.c_str());
    fseek(file, 0, SEEK_END);
    long end = ftell(file);
    fseek(file, 0, SEEK_SET);
    if (end < 0)
        g_logger->errorf(lcFailure, "Failed to read file \"%s\"", path.c_str());
    size_t size = size_t(end);
    std::vector<uint8_t> data(size);
    size_t numRead = size == 0 ? 0 : fread(data.data(), 1, size, file);
    FERRY_ASSERT(numRead == size);
    return data;
}

int GetFileSize(const std::string& path) {
    StdioFileHolder file(path.c_str(), "rb");
    fseek(file, 0, SEEK_END);
    return int(ftell(file));
}

uint64_t SizeOfFile(const std::string& path) {
    return stdext::file_size(path);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return prefix.size() < text.size() && text.compare(0, prefix.size(), prefix) == 0;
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
