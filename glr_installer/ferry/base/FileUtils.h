#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Queries (exists, file_size, is_directory, ...) are in StdFilesystem.h and string tests in
// StdString.h; this header holds the operations that change files, each failing with a message
// that names the call, the path and the system's reason.

namespace Ferry {

// Opens `path` only as a regular file: a FIFO or device is refused instead of waited on, and
// an opening that may write refuses a symbolic link at the name instead of writing through it.
// Returns the descriptor, or -1 with `errno` set (see OpenFailureText).
int OpenRegularFile(const std::string& path, int flags, unsigned mode = 0644);
// Why OpenRegularFile failed, in words, from its errno.
std::string OpenFailureText(int error);
// 0 when `path` opens as a regular file for reading, else the errno of OpenRegularFile.
int RegularFileError(const std::string& path);
// Whether anything at all has this name, a dangling link included.
bool IsNameTaken(const std::string& path);
// Creates a temporary of ours afresh for writing, to be renamed over its final name once
// complete: whatever stands at the name (a leftover of a run that died, a link, a FIFO) is
// removed, never followed or opened, and the file is created exclusively. Returns the descriptor,
// or -1 with `errno` set (EISDIR for a directory at the name).
int CreateFreshFile(const std::string& path, unsigned mode = 0644);

// Owns one C stream and closes it on destruction. Opened by path, it is a regular file (see
// OpenRegularFile); "x" in `mode` creates it exclusively.
class StdioFileHolder {
public:
    StdioFileHolder() = default;
    explicit StdioFileHolder(FILE* stream) : _file(stream) {}
    StdioFileHolder(const char* path, const char* mode);
    ~StdioFileHolder();
    StdioFileHolder(StdioFileHolder&& other) noexcept : _file(other._file) { other._file = nullptr; }
    StdioFileHolder& operator=(StdioFileHolder&& other) noexcept;
    StdioFileHolder(const StdioFileHolder&) = delete;
    StdioFileHolder& operator=(const StdioFileHolder&) = delete;

    operator FILE*() const { return _file; }
    FILE* get() const { return _file; }
    // Closes now and returns fclose's result; the holder is empty afterwards.
    int Close();

private:
    FILE* _file = nullptr;
};

void RemoveFile(const std::string& path);
// Durable: the file's data reaches the disk before its new name, and the new name before the
// call returns, so that a power cut never leaves a short file under a name that readers trust.
void RenameFile(const std::string& oldPath, const std::string& newPath);
// Flushes a file just written, and its directory entry, to disk: before the last other copy of
// its data is deleted or a final name is given to it. A file or directory that cannot be opened
// fails too.
void SyncFileToDisk(const std::string& path);
// True when created, false when it already existed. A directory created is durable before this
// returns (its parent is flushed), so that what is later made durable inside it is not lost with
// its name in a power cut.
bool CreateDir(const std::string& path);
// Flushes a directory's entries (names created, renamed or removed in it) to disk.
void SyncDirectory(const std::string& path);
// Removes `path` when it is an empty directory, durably (its parent flushed); true when removed.
// Anything else at the name, a directory with something in it included, is left as it is.
bool RemoveEmptyDirectory(const std::string& path);
// Creates every directory between rootDir (exclusive) and the file (exclusive), then refuses
// (CheckDirectoryInsideRoot) when the file's directory resolves outside rootDir.
void CreateDirectoriesForFile(const std::string& filePath, const std::string& rootDir);
// Fails unless the directory of `filePath`, links resolved, is rootDir or lies below it: a
// directory the player linked elsewhere (another disk) is used only while it stays inside.
void CheckDirectoryInsideRoot(const std::string& filePath, const std::string& rootDir);

std::vector<uint8_t> ReadWholeFile(const std::string& path);
// Reads `size` bytes at `offset` of `fd`, retrying short and interrupted reads. Returns the bytes
// read, fewer than `size` only where the file ends, or -1 with `errno` set.
int64_t ReadFullyAt(int fd, void* buffer, size_t size, uint64_t offset);

// Regular files below rootDir, relative to it, in directory iteration order.
std::vector<std::string> EnumerateFilesInDirectory(const std::string& rootDir, bool skipBadEntries);
// What EnumerateFilesInDirectory leaves out below rootDir, relative to it: names that are neither
// regular files nor directories (a FIFO, a socket, a device, a dangling link), for callers that
// say what they skip. Nothing is opened.
std::vector<std::string> EnumerateSpecialFiles(const std::string& rootDir);

}  // namespace Ferry
