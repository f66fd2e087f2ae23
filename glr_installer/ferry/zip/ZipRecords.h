#pragma once

#include <cstddef>
#include <cstdint>

// The fixed-size records of a zip archive, read from and written to bytes as they lie in the
// file: little-endian, unaligned, whatever the machine. Read() takes the bytes available and
// returns false when they are fewer than the record; it does not judge the signature, which
// callers report in their own words.

namespace Ferry {

inline uint16_t LoadLE16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t LoadLE32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t LoadLE64(const uint8_t* p) {
    return uint64_t(LoadLE32(p)) | (uint64_t(LoadLE32(p + 4)) << 32);
}
inline void StoreLE16(uint8_t* p, uint16_t value) {
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
}
inline void StoreLE32(uint8_t* p, uint32_t value) {
    StoreLE16(p, uint16_t(value));
    StoreLE16(p + 2, uint16_t(value >> 16));
}
inline void StoreLE64(uint8_t* p, uint64_t value) {
    StoreLE32(p, uint32_t(value));
    StoreLE32(p + 4, uint32_t(value >> 32));
}

struct LocalFileHeader {
    static constexpr uint32_t SIGNATURE = 0x04034b50;
    static constexpr size_t SIZE = 30;
    // CRC-32 and both sizes lie together: what a writer patches once the data is written.
    static constexpr size_t CRC_AND_SIZES_OFFSET = 14;
    static constexpr size_t CRC_AND_SIZES_LENGTH = 12;

    uint32_t signature = SIGNATURE;
    uint16_t versionNeeded = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t time = 0;
    uint16_t date = 0;
    uint32_t crc32 = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint16_t nameLength = 0;
    uint16_t extraLength = 0;

    bool Read(const uint8_t* data, size_t size);
    void Write(uint8_t* out) const;  // SIZE bytes
    // The header with its name and extra field: where the entry's data starts.
    uint64_t FullSize() const { return SIZE + uint64_t(nameLength) + extraLength; }
};

struct CentralDirectoryHeader {
    static constexpr uint32_t SIGNATURE = 0x02014b50;
    static constexpr size_t SIZE = 46;

    uint32_t signature = SIGNATURE;
    uint16_t versionMadeBy = 0;
    uint16_t versionNeeded = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t time = 0;
    uint16_t date = 0;
    uint32_t crc32 = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint16_t nameLength = 0;
    uint16_t extraLength = 0;
    uint16_t commentLength = 0;
    uint16_t diskStart = 0;
    uint16_t internalAttribs = 0;
    uint32_t externalAttribs = 0;
    uint32_t localHeaderOffset = 0;

    bool Read(const uint8_t* data, size_t size);
    void Write(uint8_t* out) const;  // SIZE bytes
    // The record with its name, extra field and comment.
    uint64_t FullSize() const { return SIZE + uint64_t(nameLength) + extraLength + commentLength; }
};

// The central header of the entry whose local header is `local`, as minizip writes it (made-by
// 0, no comment, disk 0).
CentralDirectoryHeader CentralHeaderOf(const LocalFileHeader& local, uint16_t internalAttribs, uint32_t externalAttribs,
                                       uint32_t localHeaderOffset);

struct EndOfCentralDirectory {
    static constexpr uint32_t SIGNATURE = 0x06054b50;
    static constexpr size_t SIZE = 22;
    static constexpr size_t MAX_COMMENT = 0xFFFF;

    uint32_t signature = SIGNATURE;
    uint16_t disk = 0;
    uint16_t directoryDisk = 0;
    uint16_t entriesOnDisk = 0;
    uint16_t entriesTotal = 0;
    uint32_t directorySize = 0;
    uint32_t directoryOffset = 0;
    uint16_t commentLength = 0;

    bool Read(const uint8_t* data, size_t size);
    void Write(uint8_t* out) const;  // SIZE bytes
};

// The end record of a single-disk archive without a comment.
EndOfCentralDirectory EndRecordOf(uint16_t entryCount, uint32_t directorySize, uint32_t directoryOffset);

struct Zip64EndRecord {
    static constexpr uint32_t SIGNATURE = 0x06064b50;
    static constexpr size_t SIZE = 56;  // without the extensible data that may follow

    uint32_t signature = SIGNATURE;
    uint64_t recordSize = SIZE - 12;  // counted after this field
    uint16_t versionMadeBy = 0;
    uint16_t versionNeeded = 0;
    uint32_t disk = 0;
    uint32_t directoryDisk = 0;
    uint64_t entriesOnDisk = 0;
    uint64_t entriesTotal = 0;
    uint64_t directorySize = 0;
    uint64_t directoryOffset = 0;

    bool Read(const uint8_t* data, size_t size);
    void Write(uint8_t* out) const;  // SIZE bytes
};

struct Zip64Locator {
    static constexpr uint32_t SIGNATURE = 0x07064b50;
    static constexpr size_t SIZE = 20;

    uint32_t signature = SIGNATURE;
    uint32_t endRecordDisk = 0;
    uint64_t endRecordOffset = 0;
    uint32_t diskCount = 1;

    bool Read(const uint8_t* data, size_t size);
    void Write(uint8_t* out) const;  // SIZE bytes
};

// Follows an entry's data when its local header defers the CRC and sizes (flag bit 3). The
// signature is optional in the format; written here, it is always there.
struct DataDescriptor {
    static constexpr uint32_t SIGNATURE = 0x08074b50;
    static constexpr size_t SIZE = 16;  // with the signature
    static constexpr size_t SIZE_UNSIGNED = 12;

    uint32_t crc32 = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;

    // Returns the bytes the descriptor takes (SIZE or SIZE_UNSIGNED), 0 when `size` is too few.
    size_t Read(const uint8_t* data, size_t size);
    void Write(uint8_t* out) const;  // SIZE bytes
};

// Walks the fields of an extra-field block. A block that ends inside a field's 4-byte head
// ends the walk there; a field whose data runs past the block is still reported, with `size`
// as stated and `data` cut to what the block holds (`available`).
class ExtraFieldReader {
public:
    static constexpr size_t HEAD_SIZE = 4;

    ExtraFieldReader(const uint8_t* extra, size_t length) : _extra(extra), _length(length) {}
    // Moves to the next field; false when no whole field head is left.
    bool Next();
    uint16_t id() const { return _id; }
    uint16_t size() const { return _size; }
    const uint8_t* data() const { return _extra + _at + HEAD_SIZE; }
    size_t available() const;

private:
    const uint8_t* _extra;
    size_t _length;
    size_t _at = 0;
    size_t _next = 0;
    uint16_t _id = 0;
    uint16_t _size = 0;
};

constexpr uint16_t ZIP64_EXTRA_ID = 0x0001;

// Whether the block has a field with this id.
bool HasExtraField(const uint8_t* extra, size_t length, uint16_t id);
// Writes a field's head (id and data size); its `size` bytes of data follow it.
void WriteExtraFieldHead(uint8_t* out, uint16_t id, uint16_t size);

// Where readers look for the end records: the end of central directory record starts within
// END_RECORD_REACH bytes of the file's end (the longest comment follows it), a Zip64 locator
// within ZIP64_LOCATOR_REACH (right before such an end record).
constexpr size_t END_RECORD_REACH = EndOfCentralDirectory::SIZE + EndOfCentralDirectory::MAX_COMMENT;
constexpr size_t ZIP64_LOCATOR_REACH = END_RECORD_REACH + Zip64Locator::SIZE;
constexpr size_t RECORD_NOT_FOUND = size_t(-1);

// In `tail`, the last `size` bytes of a file, the position of the last end record signature
// that starts within END_RECORD_REACH of the end and before position `before`, or
// RECORD_NOT_FOUND. The last one is what minizip takes; searching again before it finds the
// candidates a comment may hide.
size_t FindEndRecord(const uint8_t* tail, size_t size, size_t before = RECORD_NOT_FOUND);
// Likewise the last Zip64 locator signature within ZIP64_LOCATOR_REACH of the end.
size_t FindZip64Locator(const uint8_t* tail, size_t size);

}  // namespace Ferry
