/*
 * Converts zip records between little-endian bytes and structs, field by field at fixed offsets,
 * so that neither struct padding nor the machine's byte order matters. It also builds central and
 * end records from values already known, walks extra fields, and searches the tail of an archive
 * backwards for its closing records. Reading checks only that enough bytes are there: apart from
 * the data descriptor's optional one, signatures are loaded for the caller to compare. Writing
 * takes no size, so the caller provides the room.
 */
#include "ferry/zip/ZipRecords.h"

#include <algorithm>

namespace Ferry {

// Covers the fixed part alone, whose last field ends at 28 + 2 = 30; the name and extra field that
// follow are left to the caller, with their lengths. On false the fields keep their former values.
bool LocalFileHeader::Read(const uint8_t* p, size_t size) {
    if (size < SIZE)
        return false;
    signature = LoadLE32(p);
    versionNeeded = LoadLE16(p + 4);
    flags = LoadLE16(p + 6);
    method = LoadLE16(p + 8);
    time = LoadLE16(p + 10);
    date = LoadLE16(p + 12);
    crc32 = LoadLE32(p + 14);
    compressedSize = LoadLE32(p + 18);
    uncompressedSize = LoadLE32(p + 22);
    nameLength = LoadLE16(p + 26);
    extraLength = LoadLE16(p + 28);
    return true;
}

void LocalFileHeader::Write(uint8_t* p) const {
    StoreLE32(p, signature);
    StoreLE16(p + 4, versionNeeded);
    StoreLE16(p + 6, flags);
    StoreLE16(p + 8, method);
    StoreLE16(p + 10, time);
    StoreLE16(p + 12, date);
    StoreLE32(p + 14, crc32);
    StoreLE32(p + 18, compressedSize);
    StoreLE32(p + 22, uncompressedSize);
    StoreLE16(p + 26, nameLength);
    StoreLE16(p + 28, extraLength);
}

// From offset 6 on, the fields shared with the local header sit two bytes later than there,
// because `versionMadeBy` comes first. The fixed part ends at 42 + 4 = 46.
bool CentralDirectoryHeader::Read(const uint8_t* p, size_t size) {
    if (size < SIZE)
        return false;
    signature = LoadLE32(p);
    versionMadeBy = LoadLE16(p + 4);
    versionNeeded = LoadLE16(p + 6);
    flags = LoadLE16(p + 8);
    method = LoadLE16(p + 10);
    time = LoadLE16(p + 12);
    date = LoadLE16(p + 14);
    crc32 = LoadLE32(p + 16);
    compressedSize = LoadLE32(p + 20);
    uncompressedSize = LoadLE32(p + 24);
    nameLength = LoadLE16(p + 28);
    extraLength = LoadLE16(p + 30);
    commentLength = LoadLE16(p + 32);
    diskStart = LoadLE16(p + 34);
    internalAttribs = LoadLE16(p + 36);
    externalAttribs = LoadLE32(p + 38);
    localHeaderOffset = LoadLE32(p + 42);
    return true;
}

void CentralDirectoryHeader::Write(uint8_t* p) const {
    StoreLE32(p, signature);
    StoreLE16(p + 4, versionMadeBy);
    StoreLE16(p + 6, versionNeeded);
    StoreLE16(p + 8, flags);
    StoreLE16(p + 10, method);
    StoreLE16(p + 12, time);
    StoreLE16(p + 14, date);
    StoreLE32(p + 16, crc32);
    StoreLE32(p + 20, compressedSize);
    StoreLE32(p + 24, uncompressedSize);
    StoreLE16(p + 28, nameLength);
    StoreLE16(p + 30, extraLength);
    StoreLE16(p + 32, commentLength);
    StoreLE16(p + 34, diskStart);
    StoreLE16(p + 36, internalAttribs);
    StoreLE32(p + 38, externalAttribs);
    StoreLE32(p + 42, localHeaderOffset);
}

// Takes the shared fields from the local header so that the two can't disagree. The signature,
// `versionMadeBy`, the comment length and the disk number keep the struct's defaults.
// `extraLength` is copied as well, so the extra field written after this header must be as long as
// the local one.
CentralDirectoryHeader CentralHeaderOf(const LocalFileHeader& local, uint16_t internalAttribs, uint32_t externalAttribs,
                                       uint32_t localHeaderOffset) {
    CentralDirectoryHeader central;
    central.versionNeeded = local.versionNeeded;
    central.flags = local.flags;
    central.method = local.method;
    central.time = local.time;
    central.date = local.date;
    central.crc32 = local.crc32;
    central.compressedSize = local.compressedSize;
    central.uncompressedSize = local.uncompressedSize;
    central.nameLength = local.nameLength;
    central.extraLength = local.extraLength;
    central.internalAttribs = internalAttribs;
    central.externalAttribs = externalAttribs;
    central.localHeaderOffset = localHeaderOffset;
    return central;
}

bool EndOfCentralDirectory::Read(const uint8_t* p, size_t size) {
    if (size < SIZE)
        return false;
    signature = LoadLE32(p);
    disk = LoadLE16(p + 4);
    directoryDisk = LoadLE16(p + 6);
    entriesOnDisk = LoadLE16(p + 8);
    entriesTotal = LoadLE16(p + 10);
    directorySize = LoadLE32(p + 12);
    directoryOffset = LoadLE32(p + 16);
    commentLength = LoadLE16(p + 20);
    return true;
}

// Fills 22 bytes; an archive comment of `commentLength` bytes would have to be written after them
// by the caller.
void EndOfCentralDirectory::Write(uint8_t* p) const {
    StoreLE32(p, signature);
    StoreLE16(p + 4, disk);
    StoreLE16(p + 6, directoryDisk);
    StoreLE16(p + 8, entriesOnDisk);
    StoreLE16(p + 10, entriesTotal);
    StoreLE32(p + 12, directorySize);
    StoreLE32(p + 16, directoryOffset);
    StoreLE16(p + 20, commentLength);
}

// Both counts get the same number, as in an archive on a single disk; the fields not set here keep
// their defaults.
EndOfCentralDirectory EndRecordOf(uint16_t entryCount, uint32_t directorySize, uint32_t directoryOffset) {
    EndOfCentralDirectory end;
    end.entriesOnDisk = entryCount;
    end.entriesTotal = entryCount;
    end.directorySize = directorySize;
    end.directoryOffset = directoryOffset;
    return end;
}

// Counts, size and offset are 64 bits wide here, while the disk numbers take 32. `recordSize` is
// loaded as it stands and not compared with `size`.
bool Zip64EndRecord::Read(const uint8_t* p, size_t size) {
    if (size < SIZE)
        return false;
    signature = LoadLE32(p);
    recordSize = LoadLE64(p + 4);
    versionMadeBy = LoadLE16(p + 12);
    versionNeeded = LoadLE16(p + 14);
    disk = LoadLE32(p + 16);
    directoryDisk = LoadLE32(p + 20);
    entriesOnDisk = LoadLE64(p + 24);
    entriesTotal = LoadLE64(p + 32);
    directorySize = LoadLE64(p + 40);
    directoryOffset = LoadLE64(p + 48);
    return true;
}

void Zip64EndRecord::Write(uint8_t* p) const {
    StoreLE32(p, signature);
    StoreLE64(p + 4, recordSize);
    StoreLE16(p + 12, versionMadeBy);
    StoreLE16(p + 14, versionNeeded);
    StoreLE32(p + 16, disk);
    StoreLE32(p + 20, directoryDisk);
    StoreLE64(p + 24, entriesOnDisk);
    StoreLE64(p + 32, entriesTotal);
    StoreLE64(p + 40, directorySize);
    StoreLE64(p + 48, directoryOffset);
}

bool Zip64Locator::Read(const uint8_t* p, size_t size) {
    if (size < SIZE)
        return false;
    signature = LoadLE32(p);
    endRecordDisk = LoadLE32(p + 4);
    endRecordOffset = LoadLE64(p + 8);
    diskCount = LoadLE32(p + 16);
    return true;
}

void Zip64Locator::Write(uint8_t* p) const {
    StoreLE32(p, signature);
    StoreLE32(p + 4, endRecordDisk);
    StoreLE64(p + 8, endRecordOffset);
    StoreLE32(p + 16, diskCount);
}

// Returns how many bytes the descriptor takes, or 0 when it is cut short. The signature is
// optional: with it the fields start at 4 and the result is 16, without it they start at 0 and it
// is 12. Twelve bytes that begin with the signature are therefore too few.
size_t DataDescriptor::Read(const uint8_t* p, size_t size) {
    size_t at = size >= 4 && LoadLE32(p) == SIGNATURE ? 4 : 0;
    if (size < at + SIZE_UNSIGNED)
        return 0;
    crc32 = LoadLE32(p + at);
    compressedSize = LoadLE32(p + at + 4);
    uncompressedSize = LoadLE32(p + at + 8);
    return at + SIZE_UNSIGNED;
}

// Puts the signature in front in all cases, so it needs 16 bytes of room.
void DataDescriptor::Write(uint8_t* p) const {
    StoreLE32(p, SIGNATURE);
    StoreLE32(p + 4, crc32);
    StoreLE32(p + 8, compressedSize);
    StoreLE32(p + 12, uncompressedSize);
}

bool ExtraFieldReader::Next() {
    // A field may claim more data than is left, which puts `_next` beyond `_length`; testing that
    // first keeps the subtraction from wrapping. Leftover bytes too few for a head end the walk as
    // well.
    if (_next > _length || _length - _next < HEAD_SIZE)
        return false;
    _at = _next;
    _id = LoadLE16(_extra + _at);
    _size = LoadLE16(_extra + _at + 2);
    _next = _at + HEAD_SIZE + _size;
    return true;
}

// Valid only after Next() returned true, which ensures that the head lies within `_length`. For a
// field at 0 that claims 20 bytes in an extra of 10, this gives 10 - 0 - 4 = 6, the bytes that may
// really be read.
size_t ExtraFieldReader::available() const {
    return std::min<size_t>(_size, _length - _at - HEAD_SIZE);
}

// Looks at the heads only, so a field whose data is cut short still counts as present.
bool HasExtraField(const uint8_t* extra, size_t length, uint16_t id) {
    ExtraFieldReader fields(extra, length);
    while (fields.Next())
        if (fields.id() == id)
            return true;
    return false;
}

// `size` is that of the data to follow, without these four bytes.
void WriteExtraFieldHead(uint8_t* out, uint16_t id, uint16_t size) {
    StoreLE16(out, id);
    StoreLE16(out + 2, size);
}

namespace {

// The last `signature` in `tail` that starts at most `reach` bytes before its end, leaves room
// for `recordSize` bytes and starts before `before`.
size_t FindLast(const uint8_t* tail, size_t size, uint32_t signature, size_t recordSize, size_t reach, size_t before) {
    // Keeps `size - recordSize` below from wrapping.
    if (size < recordSize)
        return RECORD_NOT_FOUND;
    const size_t lowest = size - std::min(size, reach);
    // One past the highest start to try, as the loop decrements before it reads. For 100 bytes and
    // a record of 22 this is 79, so the first start tried is 78, where the record just fits; a
    // `before` of 50 makes it 49.
    size_t at = std::min(size - recordSize + 1, before);
    // When `lowest` is 0 the last decrement wraps `at`, but the loop has ended by then and `at`
    // isn't used again.
    while (at-- > lowest)
        if (LoadLE32(tail + at) == signature)
            return at;
    return RECORD_NOT_FOUND;
}

}  // namespace

// A match is the signature alone, which could also occur inside an archive comment. Passing the
// position found as `before` continues the search with earlier ones.
size_t FindEndRecord(const uint8_t* tail, size_t size, size_t before) {
    return FindLast(tail, size, EndOfCentralDirectory::SIGNATURE, EndOfCentralDirectory::SIZE, END_RECORD_REACH,
                    before);
}

size_t FindZip64Locator(const uint8_t* tail, size_t size) {
    return FindLast(tail, size, Zip64Locator::SIGNATURE, Zip64Locator::SIZE, ZIP64_LOCATOR_REACH, RECORD_NOT_FOUND);
}

}  // namespace Ferry
