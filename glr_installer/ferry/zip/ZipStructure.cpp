#include "ferry/zip/ZipStructure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/zip/ZipUtils.h"

namespace Ferry {

namespace {

const uint32_t ZIP64_LOCATOR_MAGIC = 0x07064b50;
const uint32_t ZIP64_END_MAGIC = 0x06064b50;
const uint16_t ZIP64_EXTRA_ID = 0x0001;
const uint16_t METHOD_AES = 99;
const size_t END_RECORD_SIZE = 22;
const size_t ZIP64_LOCATOR_SIZE = 20;
const size_t MAX_COMMENT = 0xFFFF;

uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p) {
    return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32);
}

// A name as it can be shown in a message: control characters and bytes past the name's end
// would garble the line they are shown in.
std::string Printable(const std::string& name) {
    std::string result;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F)
            result += formatMessage("\\x%02x", c);
        else
            result += char(c);
    }
    return result;
}

class ArchiveFile {
public:
    explicit ArchiveFile(const std::string& path) : _path(path) {
        _fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (_fd < 0 || fstat(_fd, &st) != 0)
            g_logger->errorf(lcCantOpenFile, "Failed to open zip file \"%s\": %s", path.c_str(), strerror(errno));
        _size = uint64_t(st.st_size);
    }
    ~ArchiveFile() {
        if (_fd >= 0)
            close(_fd);
    }
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    uint64_t size() const { return _size; }
    // False when the file holds fewer than `size` bytes at `offset`.
    bool ReadAt(uint64_t offset, void* buffer, size_t size) const {
        if (offset > _size || size > _size - offset)
            return false;
        const int64_t n = ReadFullyAt(_fd, buffer, size, offset);
        if (n < 0)
            g_logger->errorf(lcFailure, "Failed to read zip file \"%s\" (%s)", _path.c_str(),
                             SystemErrorText(errno).c_str());
        return uint64_t(n) == size;
    }

private:
    std::string _path;
    int _fd = -1;
    uint64_t _size = 0;
};

class StructureChecker {
public:
    explicit StructureChecker(const std::string& path) : _path(path), _file(path) {}

    std::vector<ZipEntryLayout> Check() {
        FindEndRecord();
        ReadCentralDirectory();
        for (ZipEntryLayout& entry : _entries) CheckLocalHeader(entry);
        CheckExtents();
        return _entries;
    }

    std::vector<ZipEntryLayout> ReadDirectory() {
        FindEndRecord();
        ReadCentralDirectory();
        return _entries;
    }

private:
    [[noreturn]] void Refuse(const char* reason) {
        g_logger->errorf(lcFailure, "Zip file \"%s\" %s", _path.c_str(), reason);
    }
    // Keeps the stated refusal first; sizes past 4 GiB always come with Zip64 records.
    [[noreturn]] void RefuseZip64(const std::string& what) {
        g_logger->errorf(lcFailure, "Zip64 is not supported! Zip file \"%s\" %s", _path.c_str(), what.c_str());
    }
    [[noreturn]] void RefuseEntry(const ZipEntryLayout& entry, const std::string& reason) {
        g_logger->errorf(lcFailure, "Entry \"%s\" of zip file \"%s\" %s", Printable(entry.name).c_str(), _path.c_str(),
                         reason.c_str());
    }

    // The last end-record signature within reach of the end, as minizip finds it.
    void FindEndRecord() {
        uint64_t size = _file.size();
        uint64_t window = std::min<uint64_t>(size, END_RECORD_SIZE + MAX_COMMENT);
        std::vector<uint8_t> tail(static_cast<size_t>(window));
        if (window < END_RECORD_SIZE || !_file.ReadAt(size - window, tail.data(), tail.size()))
            Refuse("is not a zip archive: it has no end of central directory record");
        if (IsZip64File(_path.c_str()))
            RefuseZip64("has a Zip64 end record");
        size_t at = tail.size() - END_RECORD_SIZE + 1;
        while (at-- > 0)
            if (Get32(tail.data() + at) == ZIP_END_OF_CENTRAL_DIR_MAGIC)
                break;
        if (at == size_t(-1))
            Refuse("is not a zip archive: it has no end of central directory record");
        const uint8_t* end = tail.data() + at;
        if (at >= ZIP64_LOCATOR_SIZE && Get32(end - ZIP64_LOCATOR_SIZE) == ZIP64_LOCATOR_MAGIC)
            RefuseZip64("has a Zip64 end record locator");
        _endOffset = size - window + at;
        uint16_t disk = Get16(end + 4), directoryDisk = Get16(end + 6);
        uint16_t onDisk = Get16(end + 8), total = Get16(end + 10);
        _directorySize = Get32(end + 12);
        _directoryOffset = Get32(end + 16);
        // A count of 0xFFFF is a classic archive's 65,535 entries unless a Zip64 locator (refused
        // above) goes with it.
        if (_directorySize == 0xFFFFFFFF || _directoryOffset == 0xFFFFFFFF)
            RefuseZip64("has an end record that defers to Zip64 records");
        if (disk != 0 || directoryDisk != 0)
            Refuse("spans several disks, which is not supported");
        if (onDisk != total)
            Refuse(formatMessage("counts %u entries on its disk but %u in all", onDisk, total).c_str());
        _count = total;
        uint64_t directoryEnd = uint64_t(_directoryOffset) + _directorySize;
        if (directoryEnd > _endOffset)
            Refuse(formatMessage("has a central directory of %u bytes at offset %u that runs past its end record "
                                 "at offset %llu",
                                 _directorySize, _directoryOffset, (unsigned long long)_endOffset)
                       .c_str());
        // minizip would take the gap for bytes prepended to the archive and shift every offset.
        if (directoryEnd != _endOffset)
            Refuse(formatMessage("has %llu bytes between its central directory and its end record (not supported)",
                                 (unsigned long long)(_endOffset - directoryEnd))
                       .c_str());
    }

    void ReadCentralDirectory() {
        std::vector<uint8_t> directory(_directorySize);
        if (!_file.ReadAt(_directoryOffset, directory.data(), directory.size()))
            Refuse("ends inside its central directory");
        size_t at = 0;
        for (uint32_t i = 0; i < _count; i++) {
            if (at + sizeof(ZipCentralHeader) > directory.size() ||
                Get32(directory.data() + at) != ZIP_CENTRAL_HEADER_MAGIC)
                Refuse(formatMessage("counts %u entries in its end record, but its central directory holds only %u",
                                     _count, i)
                           .c_str());
            const uint8_t* h = directory.data() + at;
            ZipEntryLayout entry;
            entry.centralHeaderOffset = uint32_t(_directoryOffset + at);
            entry.flags = Get16(h + 8);
            entry.method = Get16(h + 10);
            entry.crc = Get32(h + 16);
            entry.compressedSize = Get32(h + 20);
            entry.uncompressedSize = Get32(h + 24);
            entry.dosDate = uint32_t(Get16(h + 14)) << 16 | Get16(h + 12);
            entry.internalAttribs = Get16(h + 36);
            entry.externalAttribs = Get32(h + 38);
            uint16_t nameLength = Get16(h + 28), extraLength = Get16(h + 30), commentLength = Get16(h + 32);
            uint16_t diskStart = Get16(h + 34);
            entry.localHeaderOffset = Get32(h + 42);
            size_t recordEnd = at + sizeof(ZipCentralHeader) + nameLength + extraLength + commentLength;
            if (recordEnd > directory.size())
                Refuse(formatMessage("ends its central directory inside the record of entry %u", i + 1).c_str());
            entry.name.assign(reinterpret_cast<const char*>(h + sizeof(ZipCentralHeader)), nameLength);
            CheckName(entry);
            if (HasZip64Extra(h + sizeof(ZipCentralHeader) + nameLength, extraLength) ||
                entry.compressedSize == 0xFFFFFFFF || entry.uncompressedSize == 0xFFFFFFFF ||
                entry.localHeaderOffset == 0xFFFFFFFF)
                RefuseZip64("has Zip64 sizes or offsets in the central directory for entry \"" + Printable(entry.name) +
                            "\"");
            if (diskStart != 0)
                RefuseEntry(entry, "starts on another disk, which is not supported");
            CheckMethod(entry);
            _entries.push_back(entry);
            at = recordEnd;
        }
        if (at != directory.size())
            Refuse(formatMessage("counts %u entries in its end record, but its central directory holds more", _count)
                       .c_str());
    }

    void CheckName(const ZipEntryLayout& entry) {
        const std::string& name = entry.name;
        if (name.empty())
            RefuseEntry(entry, "has an empty name");
        if (name.find('\0') != std::string::npos)
            RefuseEntry(entry, "has a NUL byte in its name");
        for (unsigned char c : name)
            if (c < 0x20 || c == 0x7F)
                RefuseEntry(entry, formatMessage("has the control character 0x%02x in its name", c));
        // Where a name leads when unpacked ("..", "/") is for the unpacking step to judge: game
        // archives are never unpacked, and the one that is has its names checked there.
    }

    void CheckMethod(const ZipEntryLayout& entry) {
        if ((entry.flags & 1) != 0 || entry.method == METHOD_AES)
            RefuseEntry(entry, "is encrypted, which is not supported");
        if (entry.method != 0 && entry.method != 8)
            RefuseEntry(entry, formatMessage("uses %s compression (method %u), which is not supported",
                                             CompressionMethodName(entry.method).c_str(), unsigned(entry.method)));
    }

    static bool HasZip64Extra(const uint8_t* extra, size_t length) {
        for (size_t at = 0; at + 4 <= length;) {
            uint16_t id = Get16(extra + at), size = Get16(extra + at + 2);
            if (id == ZIP64_EXTRA_ID)
                return true;
            at += 4 + size_t(size);
        }
        return false;
    }

    void CheckLocalHeader(ZipEntryLayout& entry) {
        ZipLocalHeader local;
        if (!_file.ReadAt(entry.localHeaderOffset, &local, sizeof(local)) || local.magic != ZIP_LOCAL_HEADER_MAGIC)
            RefuseEntry(entry, formatMessage("has no local header at offset %u", entry.localHeaderOffset));
        std::string localName(local.filenameLen, '\0');
        std::vector<uint8_t> extra(local.extraLen);
        uint64_t nameAt = uint64_t(entry.localHeaderOffset) + sizeof(local);
        if (!_file.ReadAt(nameAt, &localName[0], localName.size()) ||
            !_file.ReadAt(nameAt + local.filenameLen, extra.data(), extra.size()))
            RefuseEntry(entry, "has a local header that runs past the end of the file");
        if (localName != entry.name)
            RefuseEntry(entry, "has the name \"" + Printable(localName) + "\" in its local header");
        if (HasZip64Extra(extra.data(), extra.size()))
            RefuseZip64("has Zip64 sizes in the local header of entry \"" + Printable(entry.name) + "\"");
        if (local.method != entry.method)
            RefuseEntry(entry, formatMessage("has method %u in its local header and %u in the central directory",
                                             unsigned(local.method), unsigned(entry.method)));
        // With a data descriptor the local header's CRC and sizes need not be set (some tools set
        // a few of them); the central directory has the values, and the data is verified anyway.
        bool deferred = (local.flags & 8) != 0;
        if (!deferred && (local.compSize != entry.compressedSize || local.uncompSize != entry.uncompressedSize))
            RefuseEntry(entry,
                        formatMessage("has sizes %u and %u in its local header and %u and %u in the central "
                                      "directory (compressed and uncompressed)",
                                      local.compSize, local.uncompSize, entry.compressedSize, entry.uncompressedSize));
        if (!deferred && local.crc32 != entry.crc)
            RefuseEntry(entry, formatMessage("has CRC-32 %08x in its local header and %08x in the central directory",
                                             local.crc32, entry.crc));
        entry.dataStart = nameAt + local.filenameLen + local.extraLen;
        if (entry.dataStart + entry.compressedSize > _directoryOffset)
            RefuseEntry(entry, "has data that overlaps the central directory");
    }

    void CheckExtents() {
        std::vector<const ZipEntryLayout*> byOffset;
        for (const ZipEntryLayout& entry : _entries) byOffset.push_back(&entry);
        std::stable_sort(byOffset.begin(), byOffset.end(), [](const ZipEntryLayout* a, const ZipEntryLayout* b) {
            return a->localHeaderOffset < b->localHeaderOffset;
        });
        for (size_t i = 1; i < byOffset.size(); i++) {
            const ZipEntryLayout& before = *byOffset[i - 1];
            const ZipEntryLayout& after = *byOffset[i];
            if (before.localHeaderOffset == after.localHeaderOffset)
                RefuseEntry(after, "shares its local header with entry \"" + Printable(before.name) + "\"");
            if (before.dataStart + before.compressedSize > after.localHeaderOffset)
                RefuseEntry(after, "overlaps the data of entry \"" + Printable(before.name) + "\"");
        }
    }

    std::string _path;
    ArchiveFile _file;
    uint64_t _endOffset = 0;
    uint32_t _directoryOffset = 0;
    uint32_t _directorySize = 0;
    uint32_t _count = 0;
    std::vector<ZipEntryLayout> _entries;
};

}  // namespace

std::string CompressionMethodName(uint16_t method) {
    switch (method) {
    case 0:
        return "no";
    case 1:
        return "Shrink";
    case 2:
    case 3:
    case 4:
    case 5:
        return "Reduce";
    case 6:
        return "Implode";
    case 8:
        return "Deflate";
    case 9:
        return "Deflate64";
    case 10:
        return "PKWARE DCL Implode";
    case 12:
        return "bzip2";
    case 14:
        return "LZMA";
    case 18:
        return "IBM TERSE";
    case 19:
        return "IBM LZ77";
    case 93:
        return "Zstandard";
    case 94:
        return "MP3";
    case 95:
        return "XZ";
    case 96:
        return "JPEG";
    case 97:
        return "WavPack";
    case 98:
        return "PPMd";
    default:
        return "unknown";
    }
}

std::vector<ZipEntryLayout> CheckZipStructure(const std::string& path) {
    return StructureChecker(path).Check();
}

std::vector<ZipEntryLayout> ReadZipDirectory(const std::string& path) {
    return StructureChecker(path).ReadDirectory();
}

bool IsZip64File(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    StdioFileHolder file(f);
    if (fseeko(f, 0, SEEK_END) != 0)
        return false;
    off_t size = ftello(f);
    // Same window as minizip: the locator sits just before the end record and its comment.
    const off_t maxBack = off_t(MAX_COMMENT + END_RECORD_SIZE + ZIP64_LOCATOR_SIZE);
    off_t tailStart = size > maxBack ? size - maxBack : 0;
    std::vector<uint8_t> tail(size_t(size - tailStart));
    if (tail.size() < ZIP64_LOCATOR_SIZE || fseeko(f, tailStart, SEEK_SET) != 0 ||
        fread(tail.data(), tail.size(), 1, f) != 1)
        return false;
    for (size_t i = tail.size() - ZIP64_LOCATOR_SIZE + 1; i-- > 0;) {
        const uint8_t* locator = tail.data() + i;
        if (Get32(locator) != ZIP64_LOCATOR_MAGIC)
            continue;
        if (Get32(locator + 4) != 0 || Get32(locator + 16) != 1)
            return false;
        uint64_t endRecordOffset = Get64(locator + 8);
        uint8_t magic[4];
        if (endRecordOffset > uint64_t(size) || fseeko(f, off_t(endRecordOffset), SEEK_SET) != 0 ||
            fread(magic, sizeof(magic), 1, f) != 1)
            return false;
        return Get32(magic) == ZIP64_END_MAGIC;
    }
    return false;
}

}  // namespace Ferry
