#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ferry/base/UniqueFd.h"
#include "ferry/zip/ZipRecords.h"
#include "ferry/zip/ZipUtils.h"

namespace Ferry {

// A file opened for reading by descriptor: the source of raw copies into a ZipWriter.
class RawSourceFile {
public:
    explicit RawSourceFile(const std::string& path);

    int fd() const { return _fd.get(); }
    const std::string& path() const { return _path; }
    // Reads exactly `size` bytes at `offset`; fails naming the file when it holds fewer.
    void ReadAt(uint64_t offset, void* buffer, size_t size) const;

private:
    std::string _path;
    UniqueFd _fd;
};

// Writes a classic zip archive in the layout minizip gives it (version needed 20, no extra
// fields or comments, made-by 0), so that archives written here equal what minizip writes
// byte for byte. Compressed bytes move with one read per small entry and copy_file_range for
// large ones: minizip's writer copies byte by byte through stdio and seeks back once per entry.
class ZipWriter {
public:
    struct EntryHeader {
        std::string name;  // exactly as stored
        uint32_t dosDate = 0;
        uint16_t method = 0;
        uint16_t flags = 0;
        uint16_t internalAttribs = 0;
        uint32_t externalAttribs = 0;
    };

    // Replaces any file at `path` by the new archive. Writes that would take the archive past
    // `maxArchiveSize` bytes are refused, and so is an entry beyond MAX_ZIP_ENTRIES.
    explicit ZipWriter(const std::string& path, uint64_t maxArchiveSize = MAX_ZIP_ARCHIVE_SIZE);
    // Without Close() the file is left incomplete, with no central directory.
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // An entry whose `compressedSize` bytes of compressed data lie at `dataOffset` of `source`.
    void CopyRawEntry(const EntryHeader& header, uint32_t crc, uint32_t uncompressedSize, const RawSourceFile& source,
                      uint64_t dataOffset, uint32_t compressedSize);

    // An entry whose compressed data the caller passes in pieces, then ends with its CRC and size.
    void BeginEntry(const EntryHeader& header);
    void WriteEntryData(const void* data, size_t size);
    void EndEntry(uint32_t crc, uint32_t uncompressedSize);

    // Appends the central directory and the end record and closes the file; throws when the
    // archive could not be completed.
    void Close();
    uint32_t EntryCount() const { return _entryCount; }

    // Where each entry's compressed data went, in the order of the entries.
    struct DataPlace {
        uint64_t offset;
        uint32_t size;
    };
    const std::vector<DataPlace>& DataPlaces() const { return _dataPlaces; }

private:
    void WriteLocalHeader(const EntryHeader& header, uint32_t crc, uint32_t compressedSize, uint32_t uncompressedSize);
    void AddCentralHeader(const EntryHeader& header, uint32_t crc, uint32_t compressedSize, uint32_t uncompressedSize,
                          uint32_t localHeaderOffset);
    void Append(const void* data, size_t size);
    void Reserve(uint64_t size);
    void Flush();
    void StartWriteback();
    void CopyFromFile(const RawSourceFile& source, uint64_t offset, uint64_t size);
    [[noreturn]] void FailWrite(int error);

    std::string _path;
    UniqueFd _fd;
    uint64_t _maxArchiveSize;
    uint64_t _flushed = 0;         // bytes already in the file
    uint64_t _writebackStart = 0;  // bytes before this were handed to the disk
    std::vector<uint8_t> _buffer;  // bytes after _flushed
    std::vector<uint8_t> _centralDirectory;
    uint32_t _entryCount = 0;
    std::vector<DataPlace> _dataPlaces;

    bool _entryOpen = false;
    EntryHeader _openHeader;
    uint64_t _openHeaderOffset = 0;
    uint64_t _openDataStart = 0;
};

// The local header ZipWriter writes for an entry (its name follows it), so that other writers of
// the same archive bytes agree with it.
LocalFileHeader LocalHeaderOf(const ZipWriter::EntryHeader& header, uint32_t crc, uint32_t compressedSize,
                              uint32_t uncompressedSize);

}  // namespace Ferry
