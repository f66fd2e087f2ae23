#include "ferry/zip/ZipWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"

namespace Ferry {

namespace {

const uint16_t VERSION_NEEDED = 20;  // what minizip writes for a classic entry
// The name length field of a zip header has 16 bits.
const size_t MAX_NAME_LENGTH = 0xFFFF;

// Data up to this size is read into the write buffer with one pread; larger data is copied by
// the kernel. Most game files are small, and one syscall each keeps them cheap.
const size_t SMALL_DATA_SIZE = 256 * 1024;
// Must stay at least SMALL_DATA_SIZE, so that a small piece fits once the buffer has been flushed.
const size_t BUFFER_CAPACITY = 1024 * 1024;
const size_t FALLBACK_CHUNK = 1024 * 1024;
// Written data is handed to the disk in steps of this size while the archive grows, so that the
// flush before old archives are deleted finds little left to write.
const uint64_t WRITEBACK_STEP = 8 * 1024 * 1024;

// Errors that mean this pair of files cannot be copied in the kernel, so reading and writing may
// still work. Others, such as a full disk, are final.
bool KernelCopyUnsupported(int error) {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF;
}

}  // namespace

LocalFileHeader LocalHeaderOf(const ZipWriter::EntryHeader& header, uint32_t crc, uint32_t compressedSize,
                              uint32_t uncompressedSize) {
    LocalFileHeader local;
    local.versionNeeded = VERSION_NEEDED;
    local.flags = header.flags;
    local.method = header.method;
    local.time = uint16_t(header.dosDate);
    local.date = uint16_t(header.dosDate >> 16);
    local.crc32 = crc;
    local.compressedSize = compressedSize;
    local.uncompressedSize = uncompressedSize;
    local.nameLength = uint16_t(header.name.size());
    return local;
}

RawSourceFile::RawSourceFile(const std::string& path) : _path(path), _fd(OpenRegularFile(path, O_RDONLY)) {
    if (!_fd)
        g_logger->errorf(lcCantOpenFile, "Failed to open zip file \"%s\" (%s)", path.c_str(),
                         OpenFailureText(errno).c_str());
}

void RawSourceFile::ReadAt(uint64_t offset, void* buffer, size_t size) const {
    const int64_t n = ReadFullyAt(_fd.get(), buffer, size, offset);
    if (n < 0)
        g_logger->errorf(lcFailure, "Failed to read file %s (%s)", _path.c_str(), SystemErrorText(errno).c_str());
    if (uint64_t(n) < size)
        g_logger->errorf(lcFailure, "File %s ends at offset %llu, before the %zu bytes wanted at %llu", _path.c_str(),
                         (unsigned long long)(offset + uint64_t(n)), size, (unsigned long long)offset);
}

ZipWriter::ZipWriter(const std::string& path, uint64_t maxArchiveSize) : _path(path), _maxArchiveSize(maxArchiveSize) {
    // A link at the name is not written through; a FIFO without a reader fails instead of
    // holding the open.
    _fd.Reset(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (!_fd)
        g_logger->errorf(lcCantOpenFile, "Failed to create zip file \"%s\": %s", path.c_str(), strerror(errno));
    fcntl(_fd.get(), F_SETFL, fcntl(_fd.get(), F_GETFL) & ~O_NONBLOCK);
    _buffer.reserve(BUFFER_CAPACITY);
}

void ZipWriter::FailWrite(int error) {
    g_logger->errorf(lcFailure, "Failed to write zip file %s: %s", _path.c_str(), strerror(error));
}

// Checks the limit only and sets no space aside. Buffered bytes count as well, so an oversized
// archive is refused before the excess reaches the file.
void ZipWriter::Reserve(uint64_t size) {
    if (_flushed + _buffer.size() + size > _maxArchiveSize)
        g_logger->errorf(lcFailure, "Zip file %s would grow past %llu bytes (not supported)", _path.c_str(),
                         (unsigned long long)_maxArchiveSize);
}

void ZipWriter::Flush() {
    for (size_t done = 0; done < _buffer.size();) {
        ssize_t n = pwrite(_fd.get(), _buffer.data() + done, _buffer.size() - done, off_t(_flushed + done));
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
    sync_file_range(_fd.get(), off_t(_writebackStart), off_t(_flushed - _writebackStart), SYNC_FILE_RANGE_WRITE);
    _writebackStart = _flushed;
}

void ZipWriter::Append(const void* data, size_t size) {
    Reserve(size);
    if (_buffer.size() + size > BUFFER_CAPACITY)
        Flush();
    // Such a piece also met the condition above, so the buffer is empty here and may be replaced.
    // It grows past its reserve for this one write.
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
    uint8_t local[LocalFileHeader::SIZE];
    LocalHeaderOf(header, crc, compressedSize, uncompressedSize).Write(local);
    Reserve(sizeof(local) + header.name.size());
    Append(local, sizeof(local));
    Append(header.name.data(), header.name.size());
    _entryCount++;
}

void ZipWriter::AddCentralHeader(const EntryHeader& header, uint32_t crc, uint32_t compressedSize,
                                 uint32_t uncompressedSize, uint32_t localHeaderOffset) {
    const size_t at = _centralDirectory.size();
    _centralDirectory.resize(at + CentralDirectoryHeader::SIZE);
    CentralHeaderOf(LocalHeaderOf(header, crc, compressedSize, uncompressedSize), header.internalAttribs,
                    header.externalAttribs, localHeaderOffset)
        .Write(_centralDirectory.data() + at);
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
    Flush();
    loff_t in = loff_t(offset), out = loff_t(_flushed);
    uint64_t done = 0;
    while (done < size) {
        size_t chunk = size_t(std::min<uint64_t>(WRITEBACK_STEP, size - done));
        ssize_t n = copy_file_range(source.fd(), &in, _fd.get(), &out, chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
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

void ZipWriter::CopyRawEntry(const EntryHeader& header, uint32_t crc, uint32_t uncompressedSize,
                             const RawSourceFile& source, uint64_t dataOffset, uint32_t compressedSize) {
    // Taken before the header is appended; the data place below is taken after it, once header and
    // name are counted.
    uint32_t headerOffset = uint32_t(_flushed + _buffer.size());
    WriteLocalHeader(header, crc, compressedSize, uncompressedSize);
    _dataPlaces.push_back({_flushed + _buffer.size(), compressedSize});
    CopyFromFile(source, dataOffset, compressedSize);
    AddCentralHeader(header, crc, compressedSize, uncompressedSize, headerOffset);
}

void ZipWriter::BeginEntry(const EntryHeader& header) {
    _openHeaderOffset = _flushed + _buffer.size();
    // CRC and sizes are not known yet; the zeros hold their place until EndEntry.
    WriteLocalHeader(header, 0, 0, 0);
    _openHeader = header;
    _openDataStart = _flushed + _buffer.size();
    _entryOpen = true;
}

void ZipWriter::WriteEntryData(const void* data, size_t size) {
    FERRY_ASSERT(_entryOpen);
    Append(data, size);
}

void ZipWriter::EndEntry(uint32_t crc, uint32_t uncompressedSize) {
    FERRY_ASSERT(_entryOpen);
    _entryOpen = false;
    uint32_t compressedSize = uint32_t(_flushed + _buffer.size() - _openDataStart);
    _dataPlaces.push_back({_openDataStart, compressedSize});
    // CRC and both sizes lie one after the other; the rest of the header stays as it was written.
    uint8_t local[LocalFileHeader::SIZE];
    LocalHeaderOf(_openHeader, crc, compressedSize, uncompressedSize).Write(local);
    const size_t first = LocalFileHeader::CRC_AND_SIZES_OFFSET, count = LocalFileHeader::CRC_AND_SIZES_LENGTH;
    const uint8_t* sizes = local + first;
    uint64_t at = _openHeaderOffset + first;
    if (at >= _flushed) {
        memcpy(_buffer.data() + (at - _flushed), sizes, count);
    } else {
        ssize_t n = pwrite(_fd.get(), sizes, count, off_t(at));
        if (n != ssize_t(count))
            FailWrite(n < 0 ? errno : EIO);
    }
    AddCentralHeader(_openHeader, crc, compressedSize, uncompressedSize, uint32_t(_openHeaderOffset));
}

void ZipWriter::Close() {
    FERRY_ASSERT(!_entryOpen && _fd);
    uint64_t centralOffset = _flushed + _buffer.size();
    uint8_t end[EndOfCentralDirectory::SIZE];
    EndRecordOf(uint16_t(_entryCount), uint32_t(_centralDirectory.size()), uint32_t(centralOffset)).Write(end);
    Reserve(_centralDirectory.size() + sizeof(end));
    Append(_centralDirectory.data(), _centralDirectory.size());
    Append(end, sizeof(end));
    Flush();
    // The archive replaces the old one: a failed close may have lost written data.
    if (_fd.Close() != 0)
        FailWrite(errno);
}

}  // namespace Ferry
