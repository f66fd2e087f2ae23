/*
 * Parses a zip archive's own records with plain positional reads and stops at the first thing it
 * refuses, reporting it through g_logger->errorf, which the code relies on not to return. A
 * checker object goes from the end record to the central directory, then to each local header, and
 * last compares the extents of the entries; each step uses fields that the step before has filled
 * in. Offsets and sizes come from the file as 32-bit values and are added in 64 bits, so that no
 * sum wraps before it is compared. The Zip64 probe stands apart: it opens the path itself and
 * answers false on any failure instead of reporting one.
 */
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
#include "ferry/base/UniqueFd.h"
#include "ferry/zip/ZipRecords.h"
#include "ferry/zip/ZipUtils.h"

namespace Ferry {

namespace {

// An AES-encrypted entry carries this value in its method field, so CheckMethod can call it
// encrypted instead of naming an unknown compression.
const uint16_t METHOD_AES = 99;

// A name as it can be shown in a message: control characters and bytes past the name's end
// would garble the line they are shown in.
std::string Printable(const std::string& name) {
    std::string result;
    // The loop variable is unsigned because a signed char would make bytes from 0x80 up negative,
    // hence below 0x20, and UTF-8 names would come out as escapes. A name of "a", newline, "b" is
    // shown as a\x0ab.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F)
            result += formatMessage("\\x%02x", c);
        else
            result += char(c);
    }
    return result;
}

// Holds one descriptor and the size measured when it was opened. Reads state their own offset, so
// they can come in any order and leave no position behind.
class ArchiveFile {
public:
    explicit ArchiveFile(const std::string& path) : _path(path), _fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st;
        // The call must not return: `st` holds nothing usable after a failure, and the size is
        // taken from it next.
        if (!_fd || fstat(_fd.get(), &st) != 0)
            g_logger->errorf(lcCantOpenFile, "Failed to open zip file \"%s\": %s", path.c_str(), strerror(errno));
        _size = uint64_t(st.st_size);
    }

    uint64_t size() const { return _size; }
    // False when the file holds fewer than `size` bytes at `offset`.
    bool ReadAt(uint64_t offset, void* buffer, size_t size) const {
        // Written as a subtraction because offset + size could wrap. In a file of 100 bytes, 20
        // bytes at offset 90 are refused since 20 is more than the 10 left.
        if (offset > _size || size > _size - offset)
            return false;
        const int64_t n = ReadFullyAt(_fd.get(), buffer, size, offset);
        // An I/O error is reported at once. A short count, as when the file shrank after it was
        // opened, is only returned as false, and the caller words the refusal.
        if (n < 0)
            g_logger->errorf(lcFailure, "Failed to read zip file \"%s\" (%s)", _path.c_str(),
                             SystemErrorText(errno).c_str());
        return uint64_t(n) == size;
    }

private:
    std::string _path;
    UniqueFd _fd;
    uint64_t _size = 0;
};

// Checks one archive, once: _entries is appended to and never cleared, so a second run on the same
// object would list every entry twice.
class StructureChecker {
public:
    explicit StructureChecker(const std::string& path) : _path(path), _file(path) {}

    // The order is fixed. The end record gives the directory's place and count, the directory
    // gives the entries, the local headers give dataStart, and CheckExtents needs dataStart for
    // all entries.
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
    // Takes a plain pointer, so callers may pass c_str() of a temporary message: the temporary
    // lives until the call's full expression ends.
    [[noreturn]] void Refuse(const char* reason) {
        g_logger->errorf(lcFailure, "Zip file \"%s\" %s", _path.c_str(), reason);
    }
    // Keeps the stated refusal first; sizes past 4 GiB always come with Zip64 records.
    [[noreturn]] void RefuseZip64(const std::string& what) {
        g_logger->errorf(lcFailure, "Zip64 is not supported! Zip file \"%s\" %s", _path.c_str(), what.c_str());
    }
    // The name goes through Printable because this also reports names refused for their control
    // characters.
    [[noreturn]] void RefuseEntry(const ZipEntryLayout& entry, const std::string& reason) {
        g_logger->errorf(lcFailure, "Entry \"%s\" of zip file \"%s\" %s", Printable(entry.name).c_str(), _path.c_str(),
                         reason.c_str());
    }

    // The last end-record signature within reach of the end, as minizip finds it.
    void FindEndRecord() {
        uint64_t size = _file.size();
        // At most 65,557 bytes (a 22-byte record and a 65,535-byte comment); a shorter file is
        // read whole.
        uint64_t window = std::min<uint64_t>(size, END_RECORD_REACH);
        std::vector<uint8_t> tail(static_cast<size_t>(window));
        if (window < EndOfCentralDirectory::SIZE || !_file.ReadAt(size - window, tail.data(), tail.size()))
            Refuse("is not a zip archive: it has no end of central directory record");
        // Asked before the end record is judged, so that a Zip64 archive is refused as such and
        // not for the placeholder values its classic end record may hold.
        if (IsZip64File(_path.c_str()))
            RefuseZip64("has a Zip64 end record");
        // The namespace has to be spelled out, since this member function hides the free function
        // of the same name.
        size_t at = Ferry::FindEndRecord(tail.data(), tail.size());
        if (at == RECORD_NOT_FOUND)
            Refuse("is not a zip archive: it has no end of central directory record");
        // Catches a locator that IsZip64File did not accept, for instance one whose offset does
        // not lead to a Zip64 end record. The test on `at` keeps the subtraction from going below
        // the buffer's start.
        if (at >= Zip64Locator::SIZE && LoadLE32(tail.data() + at - Zip64Locator::SIZE) == Zip64Locator::SIGNATURE)
            RefuseZip64("has a Zip64 end record locator");
        EndOfCentralDirectory end;
        end.Read(tail.data() + at, tail.size() - at);
        // Turns the position in the tail into a file offset. For a file of 100,000 bytes without a
        // comment the window starts at 34,443, the record is at 65,535 in it, and the result is
        // 99,978.
        _endOffset = size - window + at;
        _directorySize = end.directorySize;
        _directoryOffset = end.directoryOffset;
        // A count of 0xFFFF is a classic archive's 65,535 entries unless a Zip64 locator (refused
        // above) goes with it.
        if (_directorySize == 0xFFFFFFFF || _directoryOffset == 0xFFFFFFFF)
            RefuseZip64("has an end record that defers to Zip64 records");
        if (end.disk != 0 || end.directoryDisk != 0)
            Refuse("spans several disks, which is not supported");
        if (end.entriesOnDisk != end.entriesTotal)
            Refuse(formatMessage("counts %u entries on its disk but %u in all", end.entriesOnDisk, end.entriesTotal)
                       .c_str());
        _count = end.entriesTotal;
        // Added in 64 bits: two 32-bit values can sum to more than 4 GiB, and a wrapped sum would
        // pass the next test. With the directory at 900 and 100 bytes long, only an end record at
        // exactly 1000 is accepted.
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
        // FindEndRecord has already shown that the directory ends at the end record, so this
        // allocation is no larger than the file.
        std::vector<uint8_t> directory(_directorySize);
        if (!_file.ReadAt(_directoryOffset, directory.data(), directory.size()))
            Refuse("ends inside its central directory");
        size_t at = 0;
        // At each turn `i` is the number of whole records already read, which is the figure the
        // refusal gives. A cut-off record and a wrong signature count alike as a missing one.
        for (uint32_t i = 0; i < _count; i++) {
            CentralDirectoryHeader h;
            if (!h.Read(directory.data() + at, directory.size() - at) ||
                h.signature != CentralDirectoryHeader::SIGNATURE)
                Refuse(formatMessage("counts %u entries in its end record, but its central directory holds only %u",
                                     _count, i)
                           .c_str());
            ZipEntryLayout entry;
            entry.centralHeaderOffset = uint32_t(_directoryOffset + at);
            entry.flags = h.flags;
            entry.method = h.method;
            entry.crc = h.crc32;
            entry.compressedSize = h.compressedSize;
            entry.uncompressedSize = h.uncompressedSize;
            // The shift binds before the OR: date 0x5A21 and time 0x6000 give 0x5A216000.
            entry.dosDate = uint32_t(h.date) << 16 | h.time;
            entry.internalAttribs = h.internalAttribs;
            entry.externalAttribs = h.externalAttribs;
            entry.localHeaderOffset = h.localHeaderOffset;
            size_t recordEnd = at + size_t(h.FullSize());
            // Has to come before the name and extra field are touched, because their lengths are
            // the record's own claim. A record with a 9-byte name and nothing else takes 46 + 9 =
            // 55 bytes.
            if (recordEnd > directory.size())
                Refuse(formatMessage("ends its central directory inside the record of entry %u", i + 1).c_str());
            const uint8_t* name = directory.data() + at + CentralDirectoryHeader::SIZE;
            // The name is filled in before any per-entry check, since the refusals quote it.
            entry.name.assign(reinterpret_cast<const char*>(name), h.nameLength);
            CheckName(entry);
            if (HasExtraField(name + h.nameLength, h.extraLength, ZIP64_EXTRA_ID) ||
                entry.compressedSize == 0xFFFFFFFF || entry.uncompressedSize == 0xFFFFFFFF ||
                entry.localHeaderOffset == 0xFFFFFFFF)
                RefuseZip64("has Zip64 sizes or offsets in the central directory for entry \"" + Printable(entry.name) +
                            "\"");
            if (h.diskStart != 0)
                RefuseEntry(entry, "starts on another disk, which is not supported");
            CheckMethod(entry);
            _entries.push_back(entry);
            at = recordEnd;
        }
        // The counted records must fill the directory exactly. With a count of 2 and three
        // records, `at` stops where the third begins.
        if (at != directory.size())
            Refuse(formatMessage("counts %u entries in its end record, but its central directory holds more", _count)
                       .c_str());
    }

    // Bytes from 0x80 up pass, so UTF-8 names are accepted. The NUL test comes before the
    // control-character loop, which would also stop at a NUL, to give it its own message.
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

    // Bit 0 of the flags marks an encrypted entry. Encryption is tested first, as an encrypted
    // entry may well state an ordinary method. Methods 0 (stored) and 8 (deflated) are the ones
    // let through.
    void CheckMethod(const ZipEntryLayout& entry) {
        if ((entry.flags & 1) != 0 || entry.method == METHOD_AES)
            RefuseEntry(entry, "is encrypted, which is not supported");
        if (entry.method != 0 && entry.method != 8)
            RefuseEntry(entry, formatMessage("uses %s compression (method %u), which is not supported",
                                             CompressionMethodName(entry.method).c_str(), unsigned(entry.method)));
    }

    // Compares the local header with what the central record said and sets the entry's dataStart,
    // which stays 0 until then.
    void CheckLocalHeader(ZipEntryLayout& entry) {
        uint8_t bytes[LocalFileHeader::SIZE];
        LocalFileHeader local;
        // The order matters: the bytes are parsed only after a full read, and the signature is
        // looked at only after they are parsed.
        if (!_file.ReadAt(entry.localHeaderOffset, bytes, sizeof(bytes)) || !local.Read(bytes, sizeof(bytes)) ||
            local.signature != LocalFileHeader::SIGNATURE)
            RefuseEntry(entry, formatMessage("has no local header at offset %u", entry.localHeaderOffset));
        std::string localName(local.nameLength, '\0');
        std::vector<uint8_t> extra(local.extraLength);
        uint64_t nameAt = uint64_t(entry.localHeaderOffset) + LocalFileHeader::SIZE;
        if (!_file.ReadAt(nameAt, &localName[0], localName.size()) ||
            !_file.ReadAt(nameAt + local.nameLength, extra.data(), extra.size()))
            RefuseEntry(entry, "has a local header that runs past the end of the file");
        // Equality covers the length too, and central names are known not to be empty, so an empty
        // local name is refused here.
        if (localName != entry.name)
            RefuseEntry(entry, "has the name \"" + Printable(localName) + "\" in its local header");
        if (HasExtraField(extra.data(), extra.size(), ZIP64_EXTRA_ID))
            RefuseZip64("has Zip64 sizes in the local header of entry \"" + Printable(entry.name) + "\"");
        if (local.method != entry.method)
            RefuseEntry(entry, formatMessage("has method %u in its local header and %u in the central directory",
                                             unsigned(local.method), unsigned(entry.method)));
        // With a data descriptor the local header's CRC and sizes need not be set (some tools set
        // a few of them); the central directory has the values, and the data is verified anyway.
        bool deferred = (local.flags & 8) != 0;
        if (!deferred &&
            (local.compressedSize != entry.compressedSize || local.uncompressedSize != entry.uncompressedSize))
            RefuseEntry(entry, formatMessage("has sizes %u and %u in its local header and %u and %u in the central "
                                             "directory (compressed and uncompressed)",
                                             local.compressedSize, local.uncompressedSize, entry.compressedSize,
                                             entry.uncompressedSize));
        if (!deferred && local.crc32 != entry.crc)
            RefuseEntry(entry, formatMessage("has CRC-32 %08x in its local header and %08x in the central directory",
                                             local.crc32, entry.crc));
        // Uses the local header's lengths, because its extra field may be longer or shorter than
        // the central one. A header at 100 with an 8-byte name and 4 bytes of extra field gives
        // 100 + 30 + 8 + 4 = 142.
        entry.dataStart = uint64_t(entry.localHeaderOffset) + local.FullSize();
        // Data may end exactly where the directory begins.
        if (entry.dataStart + entry.compressedSize > _directoryOffset)
            RefuseEntry(entry, "has data that overlaps the central directory");
    }

    // Once sorted by offset, comparing neighbours is enough: if each entry ends before the next
    // one starts, no two can overlap. Pointers are sorted, so _entries keeps its directory order,
    // and they stay valid because _entries does not change here.
    void CheckExtents() {
        std::vector<const ZipEntryLayout*> byOffset;
        for (const ZipEntryLayout& entry : _entries) byOffset.push_back(&entry);
        std::stable_sort(byOffset.begin(), byOffset.end(), [](const ZipEntryLayout* a, const ZipEntryLayout* b) {
            return a->localHeaderOffset < b->localHeaderOffset;
        });
        for (size_t i = 1; i < byOffset.size(); i++) {
            const ZipEntryLayout& before = *byOffset[i - 1];
            const ZipEntryLayout& after = *byOffset[i];
            // Tested first to give the more exact message; the overlap test would refuse such a
            // pair as well. The stable sort makes the entry listed later in the directory the one
            // refused.
            if (before.localHeaderOffset == after.localHeaderOffset)
                RefuseEntry(after, "shares its local header with entry \"" + Printable(before.name) + "\"");
            // Gaps are accepted, as a data descriptor may lie there. Data that ends at 200 allows
            // a next header at 200 but not at 199.
            if (before.dataStart + before.compressedSize > after.localHeaderOffset)
                RefuseEntry(after, "overlaps the data of entry \"" + Printable(before.name) + "\"");
        }
    }

    std::string _path;
    ArchiveFile _file;
    // File offset of the end record, where the central directory has to end.
    uint64_t _endOffset = 0;
    uint32_t _directoryOffset = 0;
    uint32_t _directorySize = 0;
    uint32_t _count = 0;
    std::vector<ZipEntryLayout> _entries;
};

}  // namespace

// The results fit the phrase "uses ... compression", which is why stored gives "no". Numbers
// without a case, such as 7, give "unknown", so callers show the number too.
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

// FindEndRecord calls this while its own descriptor is open; the two are independent. False covers
// both a classic archive and one that could not be read, so a caller that must tell them apart has
// to open the file itself.
bool IsZip64File(const char* path) {
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    struct stat info;
    if (!fd || fstat(fd.get(), &info) != 0)
        return false;
    const uint64_t size = uint64_t(info.st_size);
    // Same window as minizip: the locator sits just before the end record and its comment.
    std::vector<uint8_t> tail(size_t(std::min<uint64_t>(size, ZIP64_LOCATOR_REACH)));
    // The size is tested first, and a read that returns fewer bytes than asked counts as a
    // failure.
    if (tail.size() < Zip64Locator::SIZE ||
        ReadFullyAt(fd.get(), tail.data(), tail.size(), size - tail.size()) != int64_t(tail.size()))
        return false;
    const size_t at = FindZip64Locator(tail.data(), tail.size());
    Zip64Locator locator;
    if (at == RECORD_NOT_FOUND || !locator.Read(tail.data() + at, tail.size() - at))
        return false;
    if (locator.endRecordDisk != 0 || locator.diskCount != 1)
        return false;
    uint8_t signature[4];
    // The offset is a 64-bit value from the file, so it is held against the size before it is used
    // to read. One within the last 3 bytes passes that test, but the read comes back short and
    // gives false.
    if (locator.endRecordOffset > size ||
        ReadFullyAt(fd.get(), signature, sizeof(signature), locator.endRecordOffset) != int64_t(sizeof(signature)))
        return false;
    return LoadLE32(signature) == Zip64EndRecord::SIGNATURE;
}

}  // namespace Ferry
