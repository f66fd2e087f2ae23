/*
 * Wraps minizip's reading side: handles that close themselves, error codes turned into reported
 * failures, and an index that finds entries by the offset of their local header. Opening an index
 * walks all entries once and records for each its offset and minizip's own position; a lookup
 * searches the offsets and moves the handle to the match. The functions that take a handle work on
 * its current entry, so the caller must have selected one.
 */
#include "ferry/zip/ZipUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/zip/MinizipErrors.h"
#include "ferry/zip/ZipRecords.h"

namespace Ferry {

namespace {

const size_t NAME_BUFFER_SIZE = 4096;

}  // namespace

void CheckZipOpensAsRegularFile(const char* path) {
    // minizip's own open would wait on a FIFO for ever.
    int error = RegularFileError(path);
    if (error != 0)
        g_logger->errorf(lcCantOpenFile, "Failed to open zip file \"%s\" (%s)", path, OpenFailureText(error).c_str());
}

UnzFileHolder::UnzFileHolder(const std::string& path) : _path(path) {
    CheckZipOpensAsRegularFile(path.c_str());
    _handle = unzOpen64(path.c_str());
    if (!_handle)
        g_logger->errorf(lcCantOpenFile, "Failed to open zip file \"%s\" (not a zip archive)", path.c_str());
}

UnzFileHolder::~UnzFileHolder() {
    Close();
}

// The source gives up its handle, so only one of the two objects closes it.
UnzFileHolder::UnzFileHolder(UnzFileHolder&& other) noexcept : _handle(other._handle), _path(std::move(other._path)) {
    other._handle = nullptr;
}

UnzFileHolder& UnzFileHolder::operator=(UnzFileHolder&& other) noexcept {
    // Without this test, assigning an object to itself would close the handle it is meant to keep.
    if (this != &other) {
        Close();
        _handle = other._handle;
        _path = std::move(other._path);
        other._handle = nullptr;
    }
    return *this;
}

void UnzFileHolder::Close() {
    if (!_handle)
        return;
    unzClose(_handle);
    // Cleared so that a later Close, such as the destructor's, does nothing.
    _handle = nullptr;
}

void ReadCurrentEntryInfo(unzFile handle, const std::string& archivePath, unz_file_info64& info, std::string& name) {
    char buffer[NAME_BUFFER_SIZE];
    CheckMinizip(unzGetCurrentFileInfo64(handle, &info, buffer, sizeof(buffer), nullptr, 0, nullptr, 0),
                 "reading an entry's header in", archivePath);
    // A name of exactly 4096 bytes still fits, because the length comes from size_filename and no
    // terminating NUL is needed.
    if (info.size_filename <= sizeof(buffer)) {
        name.assign(buffer, info.size_filename);
        return;
    }
    // minizip fills the buffer without a terminating NUL when the name does not fit.
    name.resize(info.size_filename);
    CheckMinizip(unzGetCurrentFileInfo64(handle, nullptr, &name[0], uLong(name.size()), nullptr, 0, nullptr, 0),
                 "reading an entry's name in", archivePath);
}

void unzGetCurrentFilePosition(unzFile handle, const std::string& archivePath, uint32_t* localHeaderStart,
                               uint32_t* dataStart, uint32_t* dataEnd) {
    unz_file_info64 info;
    std::string name;
    ReadCurrentEntryInfo(handle, archivePath, info, name);
    // A raw open validates the local header like a normal one without starting an inflater.
    CheckMinizip(unzOpenCurrentFile2(handle, nullptr, nullptr, 1), "opening", archivePath, name);
    // The stream position and the local extra field can be asked for only while the entry is open.
    ZPOS64_T start = unzGetCurrentFileZStreamPos64(handle);
    // The local extra field may differ from the central one (some zip tools write both).
    int localExtraLen = unzGetLocalExtrafield(handle, nullptr, 0);
    // Closed before localExtraLen is judged, so a failure there does not leave the entry open.
    CheckMinizip(unzCloseCurrentFile(handle), "closing", archivePath, name);
    if (localExtraLen < 0)
        FailMinizip(localExtraLen, "reading the local extra field of", archivePath, name);
    if (dataStart)
        *dataStart = uint32_t(start);
    if (dataEnd)
        *dataEnd = uint32_t(start + info.compressed_size);
    // Counts back from the data: 142 - 8 (name) - 4 (extra) - 30 = 100. The central name length
    // serves because minizip's open refuses a local header with a different one. The 32-bit
    // results need offsets below 4 GiB.
    if (localHeaderStart)
        *localHeaderStart = uint32_t(start - info.size_filename - uint64_t(localExtraLen) - LocalFileHeader::SIZE);
}

void UnzFileIndexed::Open(const std::string& path) {
    // Emptied first, so a failed open leaves no positions that belong to the previous archive.
    _entries.clear();
    _handle = UnzFileHolder(path);
    int result = unzGoToFirstFile(_handle);
    while (result == UNZ_OK) {
        Entry entry;
        unzGetCurrentFilePosition(_handle, path, &entry.start, nullptr, nullptr);
        CheckMinizip(unzGetFilePos(_handle, &entry.pos), "indexing the entries of", path);
        _entries.push_back(entry);
        result = unzGoToNextFile(_handle);
    }
    if (result != UNZ_END_OF_LIST_OF_FILE)
        FailMinizip(result, "listing the entries of", path);
    // The lookup's binary search needs ascending starts, while the directory may list entries in
    // any order.
    if (!std::is_sorted(_entries.begin(), _entries.end()))
        std::stable_sort(_entries.begin(), _entries.end());
}

void UnzFileIndexed::LocateByByterange(uint32_t start, uint32_t end) {
    Entry key;
    key.start = start;
    // Finds the first entry not below `start`, so an exact match must still be tested: with starts
    // 0, 142 and 300, a request for 150 lands on 300 and is refused. `end` appears only in the
    // message.
    auto it = std::lower_bound(_entries.begin(), _entries.end(), key);
    if (it == _entries.end() || it->start != start)
        g_logger->errorf(lcFailure, "Failed to find file at byterange [%u..%u] in zip file \"%s\"", start, end,
                         path().c_str());
    CheckMinizip(unzGoToFilePos(_handle, &it->pos), "going to an entry of", path());
}

void UnzFileIndexed::Clear() {
    _handle.Close();
    _entries.clear();
}

}  // namespace Ferry
