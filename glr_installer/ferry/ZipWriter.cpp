/*
 * Builds a zip archive front to back, from entries copied still compressed out of other archives
 * or from data handed over piece by piece. Bytes gather in `_buffer` and reach the file through
 * Flush, or go there directly by kernel copy; `_flushed + _buffer.size()` is thus the position of
 * the next byte, from which the entry offsets are taken. Central directory records collect in
 * memory meanwhile. Close must come last: it appends them and the end record, without which the
 * file does not open as a zip.
 */
#include "ZipWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Logging.h"

namespace Ferry {

namespace {

const uint32_t LOCAL_HEADER_MAGIC = 0x04034b50;
const uint32_t CENTRAL_HEADER_MAGIC = 0x02014b50;
const uint32_t END_OF_CENTRAL_DIR_MAGIC = 0x06054b50;
const uint16_t VERSION_NEEDED = 20;  // what minizip writes for a classic entry
const size_t LOCAL_HEADER_SIZE = 30;
// 4 bytes of magic, 2 each of version, flags and method, and 4 of date come first: 4 + 2 + 2 + 2 +
// 4 = 14.
const size_t LOCAL_CRC_OFFSET = 14;  // CRC, compressed size, uncompressed size follow one another
const size_t CENTRAL_HEADER_SIZE = 46;
const size_t END_OF_CENTRAL_DIR_SIZE = 22;
const size_t MAX_NAME_LENGTH = 0xFFFF;

// Data up to this size is read into the write buffer with one pread; larger data is copied by
// the kernel. Most game files are small, and one syscall each keeps them cheap.
const size_t SMALL_DATA_SIZE = 256 * 1024;
const size_t BUFFER_CAPACITY = 1024 * 1024;
const size_t FALLBACK_CHUNK = 1024 * 1024;
// Written data is handed to the disk in steps of this size while the archive grows, so that the
// flush before old archives are deleted finds little left to write.
const uint64_t WRITEBACK_STEP = 8 * 1024 * 1024;

// Zip fields are little-endian whatever the host: 0x0403 becomes 03 04. Higher bits are dropped,
// so the value must already fit. `p` moves on past the field.
void Put16(uint8_t*& p, uint32_t value) {
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p += 2;
}

void Put32(uint8_t*& p, uint32_t value) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(value >> (8 * i));
    p += 4;
}

// The fields that local and central headers share, from the version needed to the name length.
void PutSharedFields(uint8_t*& p, const ZipWriter::EntryHeader& header, uint32_t crc, uint32_t compressedSize,
                     uint32_t uncompressedSize) {
    Put16(p, VERSION_NEEDED);
    Put16(p, header.flags);
    Put16(p, header.method);
    Put32(p, header.dosDate);
    Put32(p, crc);
    Put32(p, compressedSize);
    Put32(p, uncompressedSize);
    Put16(p, uint32_t(header.name.size()));
}

// Errors that mean the kernel cannot copy between this pair of files, such as EXDEV across
// filesystems. Plain reads and writes may still work then, unlike after ENOSPC or EIO.
bool KernelCopyUnsupported(int error) {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF;
}

}  // namespace

RawSourceFile::RawSourceFile(const std::string& path) : _path(path) {
    _fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (_fd < 0)
        g_logger->errorf(lcCantOpenFile, "Failed to open zip file \"%s\"", path.c_str());
}

RawSourceFile::~RawSourceFile() {
    if (_fd >= 0)
        close(_fd);
}

void RawSourceFile::ReadAt(uint64_t offset, void* buffer, size_t size) const {
    auto* bytes = static_cast<uint8_t*>(buffer);
    // pread may return less than asked, so the loop goes on until the buffer is full; an end of
    // file before that is an error, never a short result.
    for (size_t done = 0; done < size;) {
        ssize_t n = pread(_fd, bytes + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            g_logger->errorf(lcFailure, "Failed to read file %s: %s", _path.c_str(), strerror(errno));
        if (n == 0)
            g_logger->errorf(lcFailure, "File %s ends at offset %llu, before the %zu bytes wanted at %llu",
                             _path.c_str(), (unsigned long long)(offset + done), size, (unsigned long long)offset);
        done += size_t(n);
    }
}

ZipWriter::ZipWriter(const std::string& path, uint64_t maxArchiveSize) : _path(path), _maxArchiveSize(maxArchiveSize) {
    _fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (_fd < 0)
        g_logger->errorf(lcCantOpenFile, "Failed to create zip file \"%s\": %s", path.c_str(), strerror(errno));
    _buffer.reserve(BUFFER_CAPACITY);
}

// Only releases the descriptor. Buffered bytes and the central directory are dropped if Close was
// not reached, which leaves an incomplete archive behind.
ZipWriter::~ZipWriter() {
    if (_fd >= 0)
        close(_fd);
}

void ZipWriter::FailWrite(int error) {
    g_logger->errorf(lcFailure, "Failed to write zip file %s: %s", _path.c_str(), strerror(error));
}

// Checks the limit without setting space aside. Offsets and sizes go into 32-bit fields, so the
// limit has to stay within 0xFFFFFFFF for the casts to lose nothing.
void ZipWriter::Reserve(uint64_t size) {
    if (_flushed + _buffer.size() + size > _maxArchiveSize)
        g_logger->errorf(lcFailure, "Zip file %s would grow past %llu bytes (not supported)", _path.c_str(),
                         (unsigned long long)_maxArchiveSize);
}

void ZipWriter::Flush() {
    for (size_t done = 0; done < _buffer.size();) {
        // `_flushed` moves only after the whole buffer is out, so the write position is `_flushed
        // + done` throughout.
        ssize_t n = pwrite(_fd, _buffer.data() + done, _buffer.size() - done, off_t(_flushed + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            FailWrite(n < 0 ? errno : ENOSPC);
        done += size_t(n);
    }
    _flushed += _buffer.size();
    _buffer.clear();
    StartWriteback();
}

void ZipWriter::StartWriteback() {
    if (_flushed - _writebackStart < WRITEBACK_STEP)
        return;
    // Only a hint: the durable flush comes later, so a failure here changes nothing.
    sync_file_range(_fd, off_t(_writebackStart), off_t(_flushed - _writebackStart), SYNC_FILE_RANGE_WRITE);
    _writebackStart = _flushed;
}

void ZipWriter::Append(const void* data, size_t size) {
    Reserve(size);
    if (_buffer.size() + size > BUFFER_CAPACITY)
        Flush();
    // A size above the capacity has forced the flush above, so the buffer is empty here and assign
    // overwrites nothing pending.
    if (size > BUFFER_CAPACITY) {
        _buffer.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        Flush();
        return;
    }
    _buffer.insert(_buffer.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
}

void ZipWriter::WriteLocalHeader(const EntryHeader& header, uint32_t crc, uint32_t compressedSize,
                                 uint32_t uncompressedSize) {
    FERRY_ASSERT(!_entryOpen);
    if (_entryCount >= MAX_ZIP_ENTRIES)
        g_logger->errorf(lcFailure, "Zip file %s would have more than %u entries (not supported)", _path.c_str(),
                         unsigned(MAX_ZIP_ENTRIES));
    if (header.name.size() > MAX_NAME_LENGTH)
        g_logger->errorf(lcFailure, "Name of %zu bytes is too long for an entry of zip file %s", header.name.size(),
                         _path.c_str());
    uint8_t bytes[LOCAL_HEADER_SIZE];
    uint8_t* p = bytes;
    Put32(p, LOCAL_HEADER_MAGIC);
    PutSharedFields(p, header, crc, compressedSize, uncompressedSize);
    Put16(p, 0);  // extra field length
    // Header and name are checked together, so that neither is buffered when both do not fit.
    Reserve(sizeof(bytes) + header.name.size());
    Append(bytes, sizeof(bytes));
    Append(header.name.data(), header.name.size());
    _entryCount++;
}

void ZipWriter::AddCentralHeader(const EntryHeader& header, uint32_t crc, uint32_t compressedSize,
                                 uint32_t uncompressedSize, uint32_t localHeaderOffset) {
    uint8_t bytes[CENTRAL_HEADER_SIZE];
    uint8_t* p = bytes;
    Put32(p, CENTRAL_HEADER_MAGIC);
    Put16(p, 0);  // made by
    PutSharedFields(p, header, crc, compressedSize, uncompressedSize);
    Put16(p, 0);  // extra field length
    Put16(p, 0);  // comment length
    Put16(p, 0);  // disk number
    Put16(p, header.internalAttribs);
    Put32(p, header.externalAttribs);
    Put32(p, localHeaderOffset);
    _centralDirectory.insert(_centralDirectory.end(), bytes, bytes + sizeof(bytes));
    _centralDirectory.insert(_centralDirectory.end(), header.name.begin(), header.name.end());
}

void ZipWriter::CopyFromFile(const RawSourceFile& source, uint64_t offset, uint64_t size) {
    Reserve(size);
    if (size <= SMALL_DATA_SIZE) {
        if (_buffer.size() + size > BUFFER_CAPACITY)
            Flush();
        size_t at = _buffer.size();
        _buffer.resize(at + size);
        source.ReadAt(offset, _buffer.data() + at, size_t(size));
        return;
    }
    // The kernel writes at `_flushed`, so the buffered local header must be in the file first;
    // otherwise both would claim the same offset.
    Flush();
    loff_t in = loff_t(offset), out = loff_t(_flushed);
    uint64_t done = 0;
    while (done < size) {
        size_t chunk = size_t(std::min<uint64_t>(WRITEBACK_STEP, size - done));
        ssize_t n = copy_file_range(source.fd(), &in, _fd, &out, chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // What was copied so far stays valid: with 8 of 20 MiB done, the loop below continues at 8
        // MiB and takes 12 rounds of 1 MiB.
        if (n < 0 && KernelCopyUnsupported(errno))
            break;
        if (n < 0)
            FailWrite(errno);
        if (n == 0)
            g_logger->errorf(lcFailure, "File %s ends at offset %llu, before the %llu bytes wanted at %llu",
                             source.path().c_str(), (unsigned long long)in, (unsigned long long)size,
                             (unsigned long long)offset);
        done += uint64_t(n);
        _flushed += uint64_t(n);
        StartWriteback();
    }
    // Where the kernel cannot copy between these files, the rest goes through the buffer.
    while (done < size) {
        size_t chunk = size_t(std::min<uint64_t>(FALLBACK_CHUNK, size - done));
        _buffer.resize(chunk);
        source.ReadAt(offset + done, _buffer.data(), chunk);
        Flush();
        done += chunk;
    }
}

// The data moves as it is, so the CRC, the sizes and the header's method must be those of the
// source entry.
void ZipWriter::CopyRawEntry(const EntryHeader& header, uint32_t crc, uint32_t uncompressedSize,
                             const RawSourceFile& source, uint64_t dataOffset, uint32_t compressedSize) {
    // Taken before the header is written, since the central record points at the header. In an
    // empty archive the first offset is 0; after a 5-byte name and 100 bytes of data the next is
    // 30 + 5 + 100 = 135.
    uint32_t headerOffset = uint32_t(_flushed + _buffer.size());
    WriteLocalHeader(header, crc, compressedSize, uncompressedSize);
    CopyFromFile(source, dataOffset, compressedSize);
    AddCentralHeader(header, crc, compressedSize, uncompressedSize, headerOffset);
}

void ZipWriter::BeginEntry(const EntryHeader& header) {
    _openHeaderOffset = _flushed + _buffer.size();
    // CRC and sizes are not known yet; zeros hold their place until EndEntry fills them in.
    WriteLocalHeader(header, 0, 0, 0);
    _openHeader = header;
    _openDataStart = _flushed + _buffer.size();
    _entryOpen = true;
}

// Takes the bytes in the form the header's method announces; nothing is compressed here.
void ZipWriter::WriteEntryData(const void* data, size_t size) {
    FERRY_ASSERT(_entryOpen);
    Append(data, size);
}

void ZipWriter::EndEntry(uint32_t crc, uint32_t uncompressedSize) {
    FERRY_ASSERT(_entryOpen);
    _entryOpen = false;
    uint32_t compressedSize = uint32_t(_flushed + _buffer.size() - _openDataStart);
    uint8_t sizes[12];
    uint8_t* p = sizes;
    Put32(p, crc);
    Put32(p, compressedSize);
    Put32(p, uncompressedSize);
    // A local header goes into the buffer in one piece, after any flush, so it lies wholly in the
    // buffer or wholly in the file. With the header at 1000, the fields start at 1014: if 900
    // bytes are flushed they are at buffer index 114, if 2000 are, they are patched in the file.
    uint64_t at = _openHeaderOffset + LOCAL_CRC_OFFSET;
    if (at >= _flushed) {
        memcpy(_buffer.data() + (at - _flushed), sizes, sizeof(sizes));
    } else {
        ssize_t n = pwrite(_fd, sizes, sizeof(sizes), off_t(at));
        if (n != ssize_t(sizeof(sizes)))
            FailWrite(n < 0 ? errno : EIO);
    }
    AddCentralHeader(_openHeader, crc, compressedSize, uncompressedSize, uint32_t(_openHeaderOffset));
}

void ZipWriter::Close() {
    FERRY_ASSERT(!_entryOpen && _fd >= 0);
    uint64_t centralOffset = _flushed + _buffer.size();
    uint8_t end[END_OF_CENTRAL_DIR_SIZE];
    uint8_t* p = end;
    Put32(p, END_OF_CENTRAL_DIR_MAGIC);
    Put16(p, 0);  // this disk
    Put16(p, 0);  // disk of the central directory
    Put16(p, _entryCount);
    Put16(p, _entryCount);
    Put32(p, uint32_t(_centralDirectory.size()));
    Put32(p, uint32_t(centralOffset));
    Put16(p, 0);  // comment length
    Reserve(_centralDirectory.size() + sizeof(end));
    Append(_centralDirectory.data(), _centralDirectory.size());
    Append(end, sizeof(end));
    Flush();
    // Cleared before closing, so that the destructor does not close the same number again even if
    // close reports an error.
    int fd = _fd;
    _fd = -1;
    if (close(fd) != 0)
        FailWrite(errno);
}

}  // namespace Ferry
