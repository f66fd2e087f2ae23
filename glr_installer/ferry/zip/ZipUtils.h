#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <minizip/unzip.h>

namespace Ferry {

// Archives handled here are classic zips: offsets and sizes are 32-bit, entry counts 16-bit.
constexpr uint64_t MAX_ZIP_ARCHIVE_SIZE = 0xFFFFFFFFull;
constexpr uint32_t MAX_ZIP_ENTRIES = 65535;

// Fails unless `path` opens as a regular file: a zip is never waited on.
void CheckZipOpensAsRegularFile(const char* path);

// Owns one minizip reading handle; closes it with unzClose. Remembers the archive's path for
// messages.
class UnzFileHolder {
public:
    UnzFileHolder() = default;
    explicit UnzFileHolder(unzFile handle) : _handle(handle) {}
    UnzFileHolder(unzFile handle, std::string path) : _handle(handle), _path(std::move(path)) {}
    explicit UnzFileHolder(const std::string& path);
    ~UnzFileHolder();
    UnzFileHolder(UnzFileHolder&& other) noexcept;
    UnzFileHolder& operator=(UnzFileHolder&& other) noexcept;
    UnzFileHolder(const UnzFileHolder&) = delete;
    UnzFileHolder& operator=(const UnzFileHolder&) = delete;

    operator unzFile() const { return _handle; }
    unzFile get() const { return _handle; }
    bool empty() const { return _handle == nullptr; }
    const std::string& path() const { return _path; }
    // Closes now; the holder is empty afterwards.
    void Close();

private:
    unzFile _handle = nullptr;
    std::string _path;
};

// Directory information and name of the current entry, for names of any length; `archivePath`
// names the archive in errors.
void ReadCurrentEntryInfo(unzFile handle, const std::string& archivePath, unz_file_info64& info, std::string& name);

// Offsets of the current entry's local header, compressed data and end of compressed data.
// Each output may be null.
void unzGetCurrentFilePosition(unzFile handle, const std::string& archivePath, uint32_t* localHeaderStart,
                               uint32_t* dataStart, uint32_t* dataEnd);

// A reading handle with its entries indexed by the start of their byte range.
class UnzFileIndexed {
public:
    struct Entry {
        uint32_t start;
        unz_file_pos pos;
        bool operator<(const Entry& other) const { return start < other.start; }
    };

    void Open(const std::string& path);
    // Makes the entry whose local header starts at `start` current; `end` only names the range
    // in the error message.
    void LocateByByterange(uint32_t start, uint32_t end);
    void Clear();

    operator unzFile() const { return _handle; }
    const std::string& path() const { return _handle.path(); }
    const std::vector<Entry>& Entries() const { return _entries; }

private:
    UnzFileHolder _handle;
    std::vector<Entry> _entries;
};

}  // namespace Ferry
