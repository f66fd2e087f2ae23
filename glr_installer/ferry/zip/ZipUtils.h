#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <minizip/unzip.h>
#include <minizip/zip.h>

namespace Ferry {

// Archives handled here are classic zips: offsets and sizes are 32-bit, entry counts 16-bit.
constexpr uint64_t MAX_ZIP_ARCHIVE_SIZE = 0xFFFFFFFFull;
constexpr uint32_t MAX_ZIP_ENTRIES = 65535;

// Fails unless `path` opens as a regular file: a zip is never waited on.
void CheckZipOpensAsRegularFile(const char* path);

// Owns one minizip reading handle; closes it with unzClose.
class UnzFileHolder {
public:
    UnzFileHolder() = default;
    explicit UnzFileHolder(unzFile handle) : _handle(handle) {}
    explicit UnzFileHolder(const char* path);
    explicit UnzFileHolder(const std::string& path) : UnzFileHolder(path.c_str()) {}
    ~UnzFileHolder();
    UnzFileHolder(UnzFileHolder&& other) noexcept : _handle(other._handle) { other._handle = nullptr; }
    UnzFileHolder& operator=(UnzFileHolder&& other) noexcept;
    UnzFileHolder(const UnzFileHolder&) = delete;
    UnzFileHolder& operator=(const UnzFileHolder&) = delete;

    operator unzFile() const { return _handle; }
    unzFile get() const { return _handle; }
    bool empty() const { return _handle == nullptr; }
    // Closes now; the holder is empty afterwards.
    void Close();

private:
    unzFile _handle = nullptr;
};

// Owns one minizip writing handle. Closing writes the central directory, so the archive is
// complete only after Close() (which reports failures) or destruction (which cannot).
class ZipFileHolder {
public:
    ZipFileHolder() = default;
    explicit ZipFileHolder(zipFile handle) : _handle(handle) {}
    // Replaces any file at `path` by a new archive. Writes that would take the archive past
    // `maxArchiveSize` bytes are refused, and so is an entry beyond MAX_ZIP_ENTRIES.
    explicit ZipFileHolder(const char* path, uint64_t maxArchiveSize = MAX_ZIP_ARCHIVE_SIZE);
    explicit ZipFileHolder(const std::string& path, uint64_t maxArchiveSize = MAX_ZIP_ARCHIVE_SIZE)
        : ZipFileHolder(path.c_str(), maxArchiveSize) {}
    ~ZipFileHolder();
    ZipFileHolder(ZipFileHolder&& other) noexcept : _handle(other._handle) { other._handle = nullptr; }
    ZipFileHolder& operator=(ZipFileHolder&& other) noexcept;
    ZipFileHolder(const ZipFileHolder&) = delete;
    ZipFileHolder& operator=(const ZipFileHolder&) = delete;

    operator zipFile() const { return _handle; }
    zipFile get() const { return _handle; }
    bool empty() const { return _handle == nullptr; }
    // Closes now with no archive comment and throws when the archive could not be completed.
    void Close();

private:
    zipFile _handle = nullptr;
};

// Directory information and name of the current entry, for names of any length.
void ReadCurrentEntryInfo(unzFile handle, unz_file_info64& info, std::string& name);

// Offsets of the current entry's local header, compressed data and end of compressed data.
// Each output may be null.
void unzGetCurrentFilePosition(unzFile handle, uint32_t* localHeaderStart, uint32_t* dataStart, uint32_t* dataEnd);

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
    const std::vector<Entry>& Entries() const { return _entries; }

private:
    UnzFileHolder _handle;
    std::vector<Entry> _entries;
};

// Compression level that makes minizip write the deflate flag bits `flags` again; -1 otherwise.
int CompressionLevelFromGpFlags(int flags);

// Receives data in pieces.
using DataSink = std::function<void(const void* data, size_t size)>;

// Decompresses the entry open (not raw) in `source` and passes it to `sink` compressed again by
// `method` (0 stored, 8 deflated at `level`, as CompressionLevelFromGpFlags gives it); `crc` and
// `size` get the contents' CRC and size. Compressing here rather than in minizip keeps
// minizip's text guess out of the entry's internal attributes.
void RecompressCurrentEntry(unzFile source, int method, int level, const DataSink& sink, uint32_t& crc, uint32_t& size);

// Copies the current entry of `source` into a new entry `filename` of `dest`, raw (compressed
// bytes unchanged, headers get `crc` and `uncompressedSize`) or decompressing and compressing
// again at the level that `flags` ask for. The new entry gets exactly the given attributes and
// DOS date, 0 included.
void minizipCopyFile(unzFile source, zipFile dest, const char* filename, int method, int flags,
                     uint16_t internalAttribs, uint32_t externalAttribs, uint32_t dosDate, bool copyRaw, uint32_t crc,
                     uint32_t uncompressedSize);

// Attributes of an entry that its local header does not carry.
struct FileAttribInfo {
    uint32_t offset;  // of the local header
    uint32_t externalAttribs;
    uint16_t internalAttribs;
};

constexpr uint32_t ZIP_LOCAL_HEADER_MAGIC = 0x04034b50;
constexpr uint32_t ZIP_CENTRAL_HEADER_MAGIC = 0x02014b50;
constexpr uint32_t ZIP_END_OF_CENTRAL_DIR_MAGIC = 0x06054b50;

// Little-endian records of a classic zip, read and written as they lie in the file.
#pragma pack(push, 1)
struct ZipLocalHeader {
    uint32_t magic;
    uint16_t versionNeeded;
    uint16_t flags;
    uint16_t method;
    uint16_t time;
    uint16_t date;
    uint32_t crc32;
    uint32_t compSize;
    uint32_t uncompSize;
    uint16_t filenameLen;
    uint16_t extraLen;
};
struct ZipEndOfCentralDir {
    uint32_t magic;
    uint16_t diskNumber;
    uint16_t centralDirDisk;
    uint16_t entriesOnDisk;
    uint16_t entriesTotal;
    uint32_t centralDirSize;
    uint32_t centralDirOffset;
    uint16_t commentLen;
};
struct ZipCentralHeader {
    uint32_t magic;
    uint16_t versionMadeBy;
    uint16_t versionNeeded;
    uint16_t flags;
    uint16_t method;
    uint16_t time;
    uint16_t date;
    uint32_t crc32;
    uint32_t compSize;
    uint32_t uncompSize;
    uint16_t filenameLen;
    uint16_t extraLen;
    uint16_t commentLen;
    uint16_t diskNumberStart;
    uint16_t internalAttribs;
    uint32_t externalAttribs;
    uint32_t localHeaderOffset;
};
#pragma pack(pop)
static_assert(sizeof(ZipLocalHeader) == 30, "local file header is 30 bytes");
static_assert(sizeof(ZipEndOfCentralDir) == 22, "end of central directory record is 22 bytes");
static_assert(sizeof(ZipCentralHeader) == 46, "central directory header is 46 bytes");

// The central header of the entry whose local header is `local`, as minizip writes it (made-by
// 0, no comment, disk 0).
ZipCentralHeader CentralHeaderOf(const ZipLocalHeader& local, uint16_t internalAttribs, uint32_t externalAttribs,
                                 uint32_t localHeaderOffset);
// The end record of a single-disk archive without a comment.
ZipEndOfCentralDir EndOfCentralDirOf(uint16_t entryCount, uint32_t centralDirSize, uint32_t centralDirOffset);

// Turns a file of local entries laid back to back from offset 0 into a zip archive by appending
// a central directory and an end record; `attribs` supplies the attributes by header offset.
void minizipAddCentralDirectory(const char* path, std::vector<FileAttribInfo> attribs);

// Rewrites an archive into the shape the analysis accepts, without recompressing: file entries
// only, ordered by name. A null `destinationPath` normalizes in place.
void minizipNormalize(const char* sourcePath, const char* destinationPath);

}  // namespace Ferry
