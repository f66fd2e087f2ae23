/*
 * Opens, creates, renames, flushes and lists files through POSIX calls, keeping no state between
 * calls. The functions that return a descriptor report failure as -1 with errno, so errno must
 * survive their clean-up; most others end in g_logger->errorf, which the code relies on not to
 * return (CreateDir has no return after it). OpenRegularFile is the shared way to open a file by
 * name: StdioFileHolder builds its stream on it, and ReadWholeFile reads through that holder.
 * Renames and the directory operations pass through SyncPath, where the order of flushes is what
 * makes them durable.
 */
#include "ferry/base/FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StdString.h"
#include "ferry/base/UniqueFd.h"

namespace Ferry {

namespace {

// Set by OpenRegularFile for a name that is there but no regular file.
constexpr int NOT_REGULAR_FILE = EMEDIUMTYPE;

// Translates an fopen mode to open flags, because the file is opened by descriptor first and only
// then wrapped in a stream. "w+x" gives O_RDWR | O_CREAT | O_TRUNC | O_EXCL; a "b" changes
// nothing.
int OpenFlagsOf(const char* mode) {
    const bool update = strchr(mode, '+') != nullptr;
    int flags = 0;
    switch (mode[0]) {
    case 'r':
        flags = update ? O_RDWR : O_RDONLY;
        break;
    case 'w':
        flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        break;
    default:
        FERRY_ASSERT(false);
    }
    if (strchr(mode, 'x'))
        flags |= O_EXCL;
    return flags;
}

}  // namespace

int OpenRegularFile(const std::string& path, int flags, unsigned mode) {
    // Creating or truncating counts as writing even with O_RDONLY, so such an open does not follow
    // a link either.
    const bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
    // Non-blocking only for the open itself: a FIFO without a writer would hold it forever.
    int fd = open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | (writes ? O_NOFOLLOW : 0), mode_t(mode));
    if (fd < 0) {
        // A FIFO opened for writing without a reader.
        if (errno == ENXIO)
            errno = NOT_REGULAR_FILE;
        return -1;
    }
    UniqueFd held(fd);
    struct stat info;
    int error = fstat(fd, &info) != 0 ? errno : S_ISREG(info.st_mode) ? 0 : NOT_REGULAR_FILE;
    if (error != 0) {
        // Closed before errno is set, since closing may overwrite it.
        held.Reset();
        errno = error;
        return -1;
    }
    // A caller that asked for O_NONBLOCK itself keeps it; for the others reads and writes block as
    // usual again.
    if (!(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return held.release();
}

std::string OpenFailureText(int error) {
    if (error == NOT_REGULAR_FILE)
        return "not a regular file";
    if (error == ELOOP)
        return "a symbolic link, which is not followed";
    return SystemErrorText(error);
}

int RegularFileError(const std::string& path) {
    UniqueFd fd(OpenRegularFile(path, O_RDONLY));
    return fd ? 0 : errno;
}

bool IsNameTaken(const std::string& path) {
    struct stat info;
    // lstat looks at the link itself, not its target. Any failure but ENOENT, such as a directory
    // that may not be searched, counts as taken, so a name is called free only when the system
    // says so.
    return lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

int CreateFreshFile(const std::string& path, unsigned mode) {
    struct stat info;
    if (lstat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        // ENOENT means that someone else removed the name since the lstat, which is just as good.
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            return -1;
    }
    // If something appears at the name after the unlink, O_EXCL makes this fail with EEXIST rather
    // than open it.
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
}

StdioFileHolder::StdioFileHolder(const char* path, const char* mode) {
    UniqueFd fd(OpenRegularFile(path, OpenFlagsOf(mode)));
    if (fd) {
        // The "x" is left out because the open above has already created the file exclusively:
        // "wx" becomes "wb" here. fdopen does not truncate, so that too was done by the open
        // flags.
        std::string streamMode(1, mode[0]);
        if (strchr(mode, '+'))
            streamMode += '+';
        _file = fdopen(fd.get(), (streamMode + "b").c_str());
        if (_file)
            fd.release();  // the stream's now
    }
    if (!_file)
        g_logger->errorf(lcCantOpenFile, "Failed to open file \"%s\" (%s)", path, OpenFailureText(errno).c_str());
}

StdioFileHolder::~StdioFileHolder() {
    if (_file)
        fclose(_file);
}

StdioFileHolder& StdioFileHolder::operator=(StdioFileHolder&& other) noexcept {
    // Without this test a self-move would close the very stream it is meant to keep.
    if (this != &other) {
        if (_file)
            fclose(_file);
        _file = other._file;
        other._file = nullptr;
    }
    return *this;
}

int StdioFileHolder::Close() {
    // fclose writes out what is still buffered, so a full disk may show only here; the destructor
    // ignores that result, so a writer that cares calls Close first. The pointer is cleared even
    // on failure, because the stream is gone either way.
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
// A path that does not open fails only when it must; otherwise the caller's next step reports it.
void SyncPath(const std::string& path, int flags, bool mustOpen = false) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
    int error = errno;
    if (!fd && mustOpen)
        g_logger->errorf(lcFailure, "Failed to flush %s to disk (%s)", path.c_str(), SystemErrorText(error).c_str());
    if (!fd)
        return;
    int result = fsync(fd.get());
    // Taken at once, before another call can change errno.
    error = errno;
    // EINVAL: a file system without sync support (some FUSE mounts) where there is nothing to wait for.
    if (result != 0 && error != EINVAL)
        g_logger->errorf(lcFailure, "Failed to flush %s to disk (%s)", path.c_str(), SystemErrorText(error).c_str());
}

}  // namespace

void RenameFile(const std::string& oldPath, const std::string& newPath) {
    SyncPath(oldPath, 0);
    if (rename(oldPath.c_str(), newPath.c_str()) != 0)
        g_logger->errorf(lcFailure, "Failed to rename file %s to %s (%s)", oldPath.c_str(), newPath.c_str(),
                         SystemErrorText(errno).c_str());
    // The directory with the new name is flushed before the one that lost the old name. A rename
    // within one directory needs a single flush, as both entries are in it.
    SyncPath(Dirname(newPath), O_DIRECTORY);
    if (Dirname(oldPath) != Dirname(newPath))
        SyncPath(Dirname(oldPath), O_DIRECTORY);
}

void SyncFileToDisk(const std::string& path) {
    SyncPath(path, 0, true);
    SyncPath(Dirname(path), O_DIRECTORY, true);
}

bool CreateDir(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0) {
        SyncPath(Dirname(path), O_DIRECTORY, true);
        return true;
    }
    int error = errno;
    // EEXIST says only that the name is taken, by a directory or by anything else. When two
    // callers race to make the same directory, one gets true and the other false.
    if (error == EEXIST)
        return false;
    g_logger->errorf(lcFailure, "Failed to create directory %s (%s)", path.c_str(), SystemErrorText(error).c_str());
}

void SyncDirectory(const std::string& path) {
    SyncPath(path, O_DIRECTORY, true);
}

bool RemoveEmptyDirectory(const std::string& path) {
    if (rmdir(path.c_str()) != 0)
        return false;
    SyncPath(Dirname(path), O_DIRECTORY, true);
    return true;
}

// For root "/g/" and file "/g/a/b/c.txt" the pieces are a, b and c.txt; the loop makes /g/a and
// /g/a/b and stops before the file's own name. The root itself is not created.
void CreateDirectoriesForFile(const std::string& filePath, const std::string& rootDir) {
    PathAR path = PathAR::FromAbs(filePath, rootDir);
    std::vector<std::string> pieces;
    stdext::split(pieces, path.rel, "/");
    std::string current = rootDir;
    // Each piece brings its own slash, so a trailing one is dropped; the root "/" becomes empty
    // and the first level is "/a".
    if (!current.empty() && current.back() == '/')
        current.pop_back();
    for (size_t i = 0; i + 1 < pieces.size(); i++) {
        current += "/" + pieces[i];
        // Checked before each level is made, so nothing is created beyond a linked directory.
        CheckDirectoryInsideRoot(current, rootDir);
        CreateDir(current);
    }
    // The check in the loop covers the parent of each level, so the deepest directory, which may
    // have been a link already, is checked only here.
    CheckDirectoryInsideRoot(filePath, rootDir);
}

void CheckDirectoryInsideRoot(const std::string& filePath, const std::string& rootDir) {
    const std::string dir = Dirname(filePath);
    char resolvedDir[PATH_MAX], resolvedRoot[PATH_MAX];
    // What is not there leads nowhere; making or opening it fails with its own message.
    if (!realpath(rootDir.c_str(), resolvedRoot) || !realpath(dir.c_str(), resolvedDir)) {
        // The second realpath is not tried when the first fails, so errno belongs to the one that
        // failed.
        if (errno == ENOENT)
            return;
        g_logger->errorf(lcFailure, "Failed to resolve directory %s (%s)", dir.c_str(), SystemErrorText(errno).c_str());
    }
    const std::string root = resolvedRoot, inside = resolvedDir;
    // The added slash keeps the match to whole names: with root /g/ab, /g/abc is outside and
    // /g/ab/c is inside. The root "/" already ends in one.
    if (inside != root && !stdext::starts_with(inside, root == "/" ? root : root + "/"))
        g_logger->errorf(lcFailure, "Refusing to write %s: its directory resolves to %s, outside %s", filePath.c_str(),
                         inside.c_str(), root.c_str());
}

int64_t ReadFullyAt(int fd, void* buffer, size_t size, uint64_t offset) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < size) {
        // pread leaves the descriptor's own position alone, so reads at different offsets can
        // share it. Asking for 100 bytes at offset 950 of a 1000-byte file gets 50, then 0, and
        // returns 50.
        ssize_t n = pread(fd, bytes + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += size_t(n);
    }
    return int64_t(done);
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
    // The size is the one fstat gave, so bytes appended since are not read. An empty file skips
    // fread, as the vector's data may be null.
    size_t numRead = size == 0 ? 0 : fread(data.data(), 1, size, file);
    if (numRead != size) {
        int error = ferror(file) ? errno : 0;
        g_logger->errorf(lcFailure, "Failed to read file \"%s\" (read %zu of %zu bytes%s%s)", path.c_str(), numRead,
                         size, error ? ", " : ", the file shrank", error ? SystemErrorText(error).c_str() : "");
    }
    return data;
}

// With skipBadEntries, an entry whose type or relative path cannot be had is left out; an error
// from the directory walk itself arises outside the try and still reaches the caller.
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

std::vector<std::string> EnumerateSpecialFiles(const std::string& rootDir) {
    std::vector<std::string> result;
    for (const stdext::path& entry : stdext::recursive_directory_enumerate(rootDir)) {
        struct stat info;
        // stat follows links, so a link to a regular file or directory is passed over, while a
        // dangling one fails here and is listed.
        if (stat(entry.string().c_str(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)))
            continue;
        try {
            result.push_back(PathAR::FromAbs(entry.string(), rootDir).rel);
        } catch (const std::exception&) {
            // A name no path of ours can take is not worth a word either.
        }
    }
    return result;
}

}  // namespace Ferry
