#include "ferry/zip/ZipUtils.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <zlib.h>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/zip/minizip_extra.h"

namespace Ferry {

namespace {

const size_t COPY_BUFFER_SIZE = 65536;
const size_t NAME_BUFFER_SIZE = 4096;
const int DEFLATE_MEM_LEVEL = 8;  // what minizip uses, so recompressed data matches its own

void CheckMinizip(int result) {
    if (result != UNZ_OK)
        g_logger->errorf(lcMinizipError, "Minizip error %d", result);
}

void CheckZipWrite(zipFile dest, int result) {
    if (result == ZIP_OK)
        return;
    std::string message = DescribeZipWriteError(dest, result);
    g_logger->errorf(message.rfind("Minizip error", 0) == 0 ? lcMinizipError : lcFailure, "%s", message.c_str());
}

class DeflateStream {
public:
    explicit DeflateStream(int level) {
        memset(&stream, 0, sizeof(stream));
        int result = deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, DEFLATE_MEM_LEVEL, Z_DEFAULT_STRATEGY);
        if (result != Z_OK)
            g_logger->errorf(lcMinizipError, "Minizip error %d", result);
    }
    ~DeflateStream() { deflateEnd(&stream); }
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;

    z_stream stream;
};

bool IsSortedByStart(const std::vector<UnzFileIndexed::Entry>& entries) {
    return std::is_sorted(entries.begin(), entries.end());
}

}  // namespace

UnzFileHolder::UnzFileHolder(const char* path) {
    bool isZip64 = IsZip64File(path);
    _handle = unzOpen64(path);
    if (!_handle)
        g_logger->errorf(lcCantOpenFile, "Failed to open zip file \"%s\"", path);
    NoteUnzOpened(_handle, path, isZip64);
}

UnzFileHolder::~UnzFileHolder() {
    Close();
}

UnzFileHolder& UnzFileHolder::operator=(UnzFileHolder&& other) noexcept {
    if (this != &other) {
        Close();
        _handle = other._handle;
        other._handle = nullptr;
    }
    return *this;
}

void UnzFileHolder::Close() {
    if (!_handle)
        return;
    NoteUnzClosed(_handle);
    unzClose(_handle);
    _handle = nullptr;
}

ZipFileHolder::ZipFileHolder(const char* path, uint64_t maxArchiveSize) {
    if (stdext::exists(path))
        RemoveFile(path);
    _handle = zipOpenTracked(path, maxArchiveSize);
    if (!_handle)
        g_logger->errorf(lcCantOpenFile, "Failed to open zip file \"%s\"", path);
}

ZipFileHolder::~ZipFileHolder() {
    if (_handle) {
        std::string ignored;
        zipCloseTracked(_handle, &ignored);
    }
}

ZipFileHolder& ZipFileHolder::operator=(ZipFileHolder&& other) noexcept {
    if (this != &other) {
        if (_handle) {
            std::string ignored;
            zipCloseTracked(_handle, &ignored);
        }
        _handle = other._handle;
        other._handle = nullptr;
    }
    return *this;
}

void ZipFileHolder::Close() {
    if (!_handle)
        return;
    std::string failure;
    int result = zipCloseTracked(_handle, &failure);
    _handle = nullptr;
    if (result == ZIP_OK)
        return;
    if (!failure.empty())
        g_logger->errorf(lcFailure, "%s", failure.c_str());
    g_logger->errorf(lcMinizipError, "Minizip error %d", result);
}

void ReadCurrentEntryInfo(unzFile handle, unz_file_info64& info, std::string& name) {
    char buffer[NAME_BUFFER_SIZE];
    CheckMinizip(unzGetCurrentFileInfo64(handle, &info, buffer, sizeof(buffer), nullptr, 0, nullptr, 0));
    if (info.size_filename <= sizeof(buffer)) {
        name.assign(buffer, info.size_filename);
        return;
    }
    name.resize(info.size_filename);
    CheckMinizip(unzGetCurrentFileInfo64(handle, nullptr, &name[0], uLong(name.size()), nullptr, 0, nullptr, 0));
}

void unzGetCurrentFilePosition(unzFile handle, uint32_t* localHeaderStart, uint32_t* dataStart, uint32_t* dataEnd) {
    unz_file_info64 info;
    CheckMinizip(unzGetCurrentFileInfo64(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0));
    // A raw open validates the local header like a normal one without starting an inflater.
    CheckMinizip(unzOpenCurrentFile2(handle, nullptr, nullptr, 1));
    ZPOS64_T start = unzGetCurrentFileZStreamPos64(handle);
    // The local extra field may differ from the central one (some zip tools write both).
    int localExtraLen = unzGetLocalExtrafield(handle, nullptr, 0);
    CheckMinizip(unzCloseCurrentFile(handle));
    if (localExtraLen < 0)
        CheckMinizip(localExtraLen);
    if (dataStart)
        *dataStart = uint32_t(start);
    if (dataEnd)
        *dataEnd = uint32_t(start + info.compressed_size);
    if (localHeaderStart)
        *localHeaderStart = uint32_t(start - info.size_filename - uint64_t(localExtraLen) - 30);
}

void UnzFileIndexed::Open(const std::string& path) {
    _entries.clear();
    _handle = UnzFileHolder(path);
    int result = unzGoToFirstFile(_handle);
    while (result == UNZ_OK) {
        Entry entry;
        unzGetCurrentFilePosition(_handle, &entry.start, nullptr, nullptr);
        CheckMinizip(unzGetFilePos(_handle, &entry.pos));
        _entries.push_back(entry);
        result = unzGoToNextFile(_handle);
    }
    if (result != UNZ_END_OF_LIST_OF_FILE)
        CheckMinizip(result);
    if (!IsSortedByStart(_entries))
        std::stable_sort(_entries.begin(), _entries.end());
}

void UnzFileIndexed::LocateByByterange(uint32_t start, uint32_t end) {
    Entry key;
    key.start = start;
    auto it = std::lower_bound(_entries.begin(), _entries.end(), key);
    if (it == _entries.end() || it->start != start)
        g_logger->errorf(lcFailure, "Failed to find file at byterange [%u..%u]", start, end);
    CheckMinizip(unzGoToFilePos(_handle, &it->pos));
}

void UnzFileIndexed::Clear() {
    _handle.Close();
    _entries.clear();
}

int CompressionLevelFromGpFlags(int flags) {
    switch (flags) {
    case 6:
        return 1;
    case 4:
        return 2;
    case 2:
        return 9;
    default:
        return -1;
    }
}

void RecompressCurrentEntry(unzFile source, int method, int level, const DataSink& sink, uint32_t& crc,
                            uint32_t& size) {
    std::vector<uint8_t> input(COPY_BUFFER_SIZE);
    std::vector<uint8_t> output(COPY_BUFFER_SIZE);
    std::unique_ptr<DeflateStream> deflater;
    if (method == Z_DEFLATED)
        deflater = std::make_unique<DeflateStream>(level);
    uLong crcValue = crc32(0, nullptr, 0);
    uint64_t total = 0;
    while (true) {
        int numRead = unzReadCurrentFile(source, input.data(), unsigned(input.size()));
        if (numRead < 0)
            g_logger->errorf(lcMinizipError, "Minizip error %d", numRead);
        crcValue = crc32(crcValue, input.data(), uInt(numRead));
        total += uint64_t(numRead);
        if (!deflater) {
            if (numRead == 0)
                break;
            sink(input.data(), size_t(numRead));
            continue;
        }
        z_stream& z = deflater->stream;
        z.next_in = input.data();
        z.avail_in = uInt(numRead);
        int flush = numRead == 0 ? Z_FINISH : Z_NO_FLUSH;
        int result;
        do {
            z.next_out = output.data();
            z.avail_out = uInt(output.size());
            result = deflate(&z, flush);
            if (result == Z_STREAM_ERROR)
                g_logger->errorf(lcMinizipError, "Minizip error %d", result);
            unsigned produced = unsigned(output.size() - z.avail_out);
            if (produced > 0)
                sink(output.data(), produced);
        } while (z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
        if (numRead == 0)
            break;
    }
    crc = uint32_t(crcValue);
    size = uint32_t(total);
}

void minizipCopyFile(unzFile source, zipFile dest, const char* filename, int method, int flags,
                     uint16_t internalAttribs, uint32_t externalAttribs, uint32_t dosDate, bool copyRaw, uint32_t crc,
                     uint32_t uncompressedSize) {
    int level = CompressionLevelFromGpFlags(flags);
    CheckMinizip(unzOpenCurrentFile2(source, nullptr, nullptr, copyRaw ? 1 : 0));
    // Both modes write the entry raw: the header values come out exactly as given.
    CheckZipWrite(dest,
                  zipOpenNewEntry(dest, filename, dosDate, internalAttribs, externalAttribs, method, level, true));
    if (copyRaw) {
        std::vector<uint8_t> buffer(COPY_BUFFER_SIZE);
        CheckZipWrite(dest, minizipCopyDataRaw(source, dest, buffer.data(), unsigned(buffer.size())));
    } else {
        RecompressCurrentEntry(
            source, method, level,
            [&](const void* data, size_t size) {
                CheckZipWrite(dest, zipWriteInFileInZip(dest, data, unsigned(size)));
            },
            crc, uncompressedSize);
    }
    CheckZipWrite(dest, zipCloseEntryRaw(dest, uncompressedSize, crc));
    CheckMinizip(unzCloseCurrentFile(source));
}

}  // namespace Ferry

namespace Ferry {

namespace {

const char* const NORMALIZED_PREFIX = "__normalized__";

bool IsDirectoryEntry(const unz_file_info64& info, const std::string& name) {
    if (info.uncompressed_size != 0 || info.compression_method != 0)
        return false;
    return (info.external_fa & 0x10) != 0 || (!name.empty() && name.back() == '/');
}

struct NormalizedEntry {
    std::string name;
    uint32_t start;
    uint32_t end;
};

}  // namespace

ZipCentralHeader CentralHeaderOf(const ZipLocalHeader& local, uint16_t internalAttribs, uint32_t externalAttribs,
                                 uint32_t localHeaderOffset) {
    ZipCentralHeader central;
    memset(&central, 0, sizeof(central));
    central.magic = ZIP_CENTRAL_HEADER_MAGIC;
    // Version needed through extra length are laid out alike in both headers.
    memcpy(reinterpret_cast<uint8_t*>(&central) + 6, reinterpret_cast<const uint8_t*>(&local) + 4, 26);
    central.internalAttribs = internalAttribs;
    central.externalAttribs = externalAttribs;
    central.localHeaderOffset = localHeaderOffset;
    return central;
}

ZipEndOfCentralDir EndOfCentralDirOf(uint16_t entryCount, uint32_t centralDirSize, uint32_t centralDirOffset) {
    ZipEndOfCentralDir end;
    memset(&end, 0, sizeof(end));
    end.magic = ZIP_END_OF_CENTRAL_DIR_MAGIC;
    end.entriesOnDisk = entryCount;
    end.entriesTotal = entryCount;
    end.centralDirSize = centralDirSize;
    end.centralDirOffset = centralDirOffset;
    return end;
}

void minizipAddCentralDirectory(const char* path, std::vector<FileAttribInfo> attribs) {
    std::stable_sort(attribs.begin(), attribs.end(),
                     [](const FileAttribInfo& a, const FileAttribInfo& b) { return a.offset < b.offset; });
    StdioFileHolder f(path, "r+b");
    fseeko(f, 0, SEEK_END);
    uint64_t fileSize = uint64_t(ftello(f));
    fseeko(f, 0, SEEK_SET);
    if (fileSize > MAX_ZIP_ARCHIVE_SIZE)
        g_logger->errorf(lcFailure, "Zip file %s would grow past %llu bytes (not supported)", path,
                         (unsigned long long)MAX_ZIP_ARCHIVE_SIZE);

    std::vector<uint8_t> centralDir;
    uint64_t entryCount = 0;
    size_t attribIndex = 0;
    while (true) {
        ZipLocalHeader lh;
        if (fread(&lh, sizeof(lh), 1, f) != 1)
            break;
        uint32_t headerOffset = uint32_t(ftello(f) - off_t(sizeof(lh)));
        FERRY_ASSERT(lh.magic == 0x04034b50);
        FERRY_ASSERT(lh.extraLen == 0);
        std::unique_ptr<char[]> filename(new char[lh.filenameLen + 1]);
        FERRY_ASSERT(fread(filename.get(), lh.filenameLen, 1, f) == 1);
        // A header whose data runs past the end would give a directory pointing outside the file.
        uint64_t dataEnd = uint64_t(headerOffset) + sizeof(lh) + lh.filenameLen + lh.compSize;
        if (dataEnd > fileSize)
            g_logger->errorf(lcFailure, "File %s ends inside the data of %.*s at offset %u", path, int(lh.filenameLen),
                             filename.get(), headerOffset);

        while (attribIndex < attribs.size() && attribs[attribIndex].offset < headerOffset) attribIndex++;
        uint16_t internalAttribs = 0;
        uint32_t externalAttribs = 0;
        if (attribIndex < attribs.size() && attribs[attribIndex].offset == headerOffset) {
            externalAttribs = attribs[attribIndex].externalAttribs;
            internalAttribs = attribs[attribIndex].internalAttribs;
        }
        ZipCentralHeader ch = CentralHeaderOf(lh, internalAttribs, externalAttribs, headerOffset);
        const uint8_t* headerBytes = reinterpret_cast<const uint8_t*>(&ch);
        centralDir.insert(centralDir.end(), headerBytes, headerBytes + sizeof(ch));
        centralDir.insert(centralDir.end(), filename.get(), filename.get() + lh.filenameLen);
        entryCount++;
        FERRY_ASSERT(fseek(f, lh.compSize, SEEK_CUR) == 0);
    }

    if (entryCount > MAX_ZIP_ENTRIES)
        g_logger->errorf(lcFailure, "Zip file %s would have more than %u entries (not supported)", path,
                         unsigned(MAX_ZIP_ENTRIES));
    if (fileSize + centralDir.size() + sizeof(ZipEndOfCentralDir) > MAX_ZIP_ARCHIVE_SIZE)
        g_logger->errorf(lcFailure, "Zip file %s would grow past %llu bytes (not supported)", path,
                         (unsigned long long)MAX_ZIP_ARCHIVE_SIZE);

    ZipEndOfCentralDir end = EndOfCentralDirOf(uint16_t(entryCount), uint32_t(centralDir.size()), uint32_t(fileSize));
    const uint8_t* endBytes = reinterpret_cast<const uint8_t*>(&end);
    centralDir.insert(centralDir.end(), endBytes, endBytes + sizeof(end));

    if (fseeko(f, 0, SEEK_END) != 0 || fwrite(centralDir.data(), centralDir.size(), 1, f) != 1 || f.Close() != 0)
        g_logger->errorf(lcFailure, "Failed to write central directory to %s", path);
}

void minizipNormalize(const char* sourcePath, const char* destinationPath) {
    std::string destination = destinationPath ? destinationPath : sourcePath;
    std::string tempPath = PrefixFile(destination, NORMALIZED_PREFIX);

    UnzFileIndexed source;
    source.Open(sourcePath);
    std::vector<NormalizedEntry> entries;
    unz_file_info64 info;
    std::string name;
    int result = unzGoToFirstFile(source);
    while (result == UNZ_OK) {
        ReadCurrentEntryInfo(source, info, name);
        NormalizedEntry entry{name, 0, 0};
        unzGetCurrentFilePosition(source, &entry.start, nullptr, &entry.end);
        if (!IsDirectoryEntry(info, name))
            entries.push_back(entry);
        result = unzGoToNextFile(source);
    }
    if (result != UNZ_END_OF_LIST_OF_FILE)
        CheckMinizip(result);
    std::stable_sort(entries.begin(), entries.end(), [](const NormalizedEntry& a, const NormalizedEntry& b) {
        return a.name != b.name ? a.name < b.name : a.start < b.start;
    });

    ZipFileHolder normalized(tempPath);
    for (const NormalizedEntry& entry : entries) {
        source.LocateByByterange(entry.start, entry.end);
        ReadCurrentEntryInfo(source, info, name);
        if (info.compression_method != 0 && info.compression_method != Z_DEFLATED)
            g_logger->errorf(lcFailure, "File %s has compression %d (not supported)", name.c_str(),
                             int(info.compression_method));
        // The data descriptor (bit 3) is dropped: the new local header carries CRC and sizes.
        int flags = int(info.flag & ~8u);
        if ((flags & ~6) != 0)
            g_logger->errorf(lcFailure, "File %s has flags %d (not supported)", name.c_str(), int(info.flag));
        if (info.internal_fa > 1)
            g_logger->errorf(lcFailure, "File %s has internal attribs %d (not supported)", name.c_str(),
                             int(info.internal_fa));
        minizipCopyFile(source, normalized, name.c_str(), int(info.compression_method), flags,
                        uint16_t(info.internal_fa), uint32_t(info.external_fa & 0xFF), uint32_t(info.dosDate), true,
                        uint32_t(info.crc), uint32_t(info.uncompressed_size));
    }
    source.Clear();
    normalized.Close();

    // rename replaces the destination in one step; removing it first would leave no archive at
    // all if the process died in between.
    RenameFile(tempPath, destination);
}

}  // namespace Ferry
