#include "ferry/zip/minizip_extra.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <minizip/ioapi.h>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/zip/ZipUtils.h"

namespace Ferry {
namespace {

const uint32_t ZIP64_LOCATOR_MAGIC = 0x07064b50;
const uint32_t ZIP64_END_MAGIC = 0x06064b50;
const uint32_t END_OF_CENTRAL_DIR_MAGIC = 0x06054b50;
const uint32_t CENTRAL_HEADER_MAGIC = 0x02014b50;
const size_t END_OF_CENTRAL_DIR_SIZE = 22;
const size_t CENTRAL_HEADER_SIZE = 46;
const size_t CENTRAL_INTERNAL_ATTRIBS_OFFSET = 36;
const size_t CENTRAL_LOCAL_OFFSET_OFFSET = 42;
const size_t CENTRAL_COMPRESSED_SIZE_OFFSET = 20;
const size_t LOCAL_COMPRESSED_SIZE_OFFSET = 18;

uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p) {
    return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32);
}

// Bookkeeping for an archive created by ZipFileHolder. minizip's own state is opaque, so what
// the extensions need is kept here, fed by the I/O callbacks and by the entry helpers.
struct ZipWriteState {
    std::string path;
    uint64_t maxArchiveSize = 0;
    uint64_t position = 0;
    bool tooLarge = false;
    int writeError = 0;  // errno of the first write, seek or close that failed, such as a full disk
    uint32_t entryCount = 0;
    bool entryOpen = false;
    bool entryRaw = false;
    uint32_t entryOffset = 0;
    uint16_t entryInternalAttribs = 0;
    int forcedDataType = -1;
    bool entryWritten = false;                   // minizip may hold data of the open entry in its buffer
    std::map<uint32_t, uint16_t> attribPatches;  // local header offset -> internal attributes
    std::map<uint32_t, uint32_t> sizePatches;    // local header offset -> compressed size
    voidpf stream = nullptr;
    zlib_filefunc64_def base;
};

std::mutex g_registryMutex;
std::map<zipFile, std::unique_ptr<ZipWriteState>> g_zipStates;
std::set<unzFile> g_zip64Handles;

std::string WriteErrorMessage(const ZipWriteState& state) {
    return formatMessage("Failed to write zip file %s: %s", state.path.c_str(), strerror(state.writeError));
}

// Archives read through UnzFileHolder, so that raw copies can read the compressed bytes straight
// from the file: minizip's reader moves them byte by byte in 16 KiB steps and computes a CRC the
// raw mode never checks, which makes it several times slower than the disk.
struct UnzReadState {
    std::string path;
    int fd = -1;  // opened on the first raw copy
};
std::map<unzFile, UnzReadState> g_unzStates;

ZipWriteState* FindState(zipFile file) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto it = g_zipStates.find(file);
    return it == g_zipStates.end() ? nullptr : it->second.get();
}

voidpf ZCALLBACK TrackedOpen(voidpf opaque, const void* filename, int mode) {
    auto* state = static_cast<ZipWriteState*>(opaque);
    state->stream = state->base.zopen64_file(state->base.opaque, filename, mode);
    return state->stream;
}

uLong ZCALLBACK TrackedRead(voidpf opaque, voidpf stream, void* buf, uLong size) {
    auto* state = static_cast<ZipWriteState*>(opaque);
    uLong n = state->base.zread_file(state->base.opaque, stream, buf, size);
    state->position += n;
    return n;
}

// Refuses any write that would take the archive past its size limit: minizip would otherwise
// switch to Zip64 records, which this system cannot read back.
uLong ZCALLBACK TrackedWrite(voidpf opaque, voidpf stream, const void* buf, uLong size) {
    auto* state = static_cast<ZipWriteState*>(opaque);
    if (state->position + size > state->maxArchiveSize) {
        state->tooLarge = true;
        return 0;
    }
    uLong n = state->base.zwrite_file(state->base.opaque, stream, buf, size);
    state->position += n;
    if (n < size && state->writeError == 0)
        state->writeError = errno != 0 ? errno : EIO;
    return n;
}

ZPOS64_T ZCALLBACK TrackedTell(voidpf opaque, voidpf stream) {
    auto* state = static_cast<ZipWriteState*>(opaque);
    return state->base.ztell64_file(state->base.opaque, stream);
}

long ZCALLBACK TrackedSeek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    auto* state = static_cast<ZipWriteState*>(opaque);
    long result = state->base.zseek64_file(state->base.opaque, stream, offset, origin);
    if (result == 0)
        state->position = state->base.ztell64_file(state->base.opaque, stream);
    else if (state->writeError == 0)
        state->writeError = errno != 0 ? errno : EIO;  // a seek flushes buffered data first
    return result;
}

int ZCALLBACK TrackedClose(voidpf opaque, voidpf stream) {
    auto* state = static_cast<ZipWriteState*>(opaque);
    // Buffered data reaches the disk here, so a full disk may show up only now.
    int result = state->base.zclose_file(state->base.opaque, stream);
    if (result != 0 && state->writeError == 0)
        state->writeError = errno != 0 ? errno : EIO;
    return result;
}

int ZCALLBACK TrackedError(voidpf opaque, voidpf stream) {
    auto* state = static_cast<ZipWriteState*>(opaque);
    return state->base.zerror_file(state->base.opaque, stream);
}

// minizip always sets the internal attributes to 1 for an entry it took for text; the entries
// whose data type was forced get the wanted value written into their central headers. Entries
// whose data was written past minizip get their compressed size in both headers.
bool PatchHeaders(const std::string& path, const std::map<uint32_t, uint16_t>& attribPatches,
                  const std::map<uint32_t, uint32_t>& sizePatches) {
    if (attribPatches.empty() && sizePatches.empty())
        return true;
    FILE* f = fopen(path.c_str(), "r+b");
    if (!f)
        return false;
    StdioFileHolder file(f);
    auto put = [&](off_t at, uint32_t value, size_t bytes) {
        uint8_t data[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        return fseeko(f, at, SEEK_SET) == 0 && fwrite(data, bytes, 1, f) == 1;
    };
    uint8_t end[END_OF_CENTRAL_DIR_SIZE];
    if (fseeko(f, -off_t(END_OF_CENTRAL_DIR_SIZE), SEEK_END) != 0 || fread(end, sizeof(end), 1, f) != 1 ||
        Get32(end) != END_OF_CENTRAL_DIR_MAGIC)
        return false;
    uint32_t count = Get16(end + 10);
    off_t offset = Get32(end + 16);
    for (uint32_t i = 0; i < count; i++) {
        uint8_t header[CENTRAL_HEADER_SIZE];
        if (fseeko(f, offset, SEEK_SET) != 0 || fread(header, sizeof(header), 1, f) != 1 ||
            Get32(header) != CENTRAL_HEADER_MAGIC)
            return false;
        uint32_t localOffset = Get32(header + CENTRAL_LOCAL_OFFSET_OFFSET);
        auto attrib = attribPatches.find(localOffset);
        if (attrib != attribPatches.end() && !put(offset + off_t(CENTRAL_INTERNAL_ATTRIBS_OFFSET), attrib->second, 2))
            return false;
        auto size = sizePatches.find(localOffset);
        if (size != sizePatches.end() &&
            (!put(offset + off_t(CENTRAL_COMPRESSED_SIZE_OFFSET), size->second, 4) ||
             !put(off_t(localOffset) + off_t(LOCAL_COMPRESSED_SIZE_OFFSET), size->second, 4)))
            return false;
        offset += off_t(CENTRAL_HEADER_SIZE) + Get16(header + 28) + Get16(header + 30) + Get16(header + 32);
    }
    return file.Close() == 0;
}

}  // namespace

bool IsZip64File(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    StdioFileHolder file(f);
    if (fseeko(f, 0, SEEK_END) != 0)
        return false;
    off_t size = ftello(f);
    // Same window as minizip: the locator sits just before the end record and its comment.
    const off_t maxBack = 0xFFFF + END_OF_CENTRAL_DIR_SIZE + 20;
    off_t tailStart = size > maxBack ? size - maxBack : 0;
    std::vector<uint8_t> tail(size_t(size - tailStart));
    if (tail.size() < 20 || fseeko(f, tailStart, SEEK_SET) != 0 || fread(tail.data(), tail.size(), 1, f) != 1)
        return false;
    for (size_t i = tail.size() - 20 + 1; i-- > 0;) {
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

void NoteUnzOpened(unzFile handle, const char* path, bool isZip64) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_unzStates[handle].path = path;
    if (isZip64)
        g_zip64Handles.insert(handle);
}

void NoteUnzClosed(unzFile handle) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_zip64Handles.erase(handle);
    auto it = g_unzStates.find(handle);
    if (it == g_unzStates.end())
        return;
    if (it->second.fd >= 0)
        close(it->second.fd);
    g_unzStates.erase(it);
}

namespace {

// The file descriptor of a registered archive, -1 when the handle is not registered or the file
// cannot be opened (the caller then reads through minizip).
int UnzReadDescriptor(unzFile handle) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto it = g_unzStates.find(handle);
    if (it == g_unzStates.end())
        return -1;
    if (it->second.fd < 0)
        it->second.fd = open(it->second.path.c_str(), O_RDONLY | O_CLOEXEC);
    return it->second.fd;
}

}  // namespace

zipFile zipOpenTracked(const char* path, uint64_t maxArchiveSize) {
    auto state = std::make_unique<ZipWriteState>();
    state->path = path;
    state->maxArchiveSize = maxArchiveSize;
    fill_fopen64_filefunc(&state->base);
    zlib_filefunc64_def tracked;
    tracked.zopen64_file = TrackedOpen;
    tracked.zread_file = TrackedRead;
    tracked.zwrite_file = TrackedWrite;
    tracked.ztell64_file = TrackedTell;
    tracked.zseek64_file = TrackedSeek;
    tracked.zclose_file = TrackedClose;
    tracked.zerror_file = TrackedError;
    tracked.opaque = state.get();
    zipFile handle = zipOpen2_64(path, APPEND_STATUS_CREATE, nullptr, &tracked);
    if (handle) {
        std::lock_guard<std::mutex> lock(g_registryMutex);
        g_zipStates[handle] = std::move(state);
    }
    return handle;
}

int zipCloseTracked(zipFile handle, std::string* failure) {
    std::unique_ptr<ZipWriteState> state;
    {
        std::lock_guard<std::mutex> lock(g_registryMutex);
        auto it = g_zipStates.find(handle);
        if (it != g_zipStates.end()) {
            state = std::move(it->second);
            g_zipStates.erase(it);
        }
    }
    int result = zipClose(handle, nullptr);
    if (!state)
        return result;
    if (state->tooLarge) {
        *failure = formatMessage("Zip file %s would grow past %llu bytes (not supported)", state->path.c_str(),
                                 (unsigned long long)state->maxArchiveSize);
        return result == ZIP_OK ? ZIP_ERRNO : result;
    }
    if (state->writeError != 0) {
        *failure = WriteErrorMessage(*state);
        return result == ZIP_OK ? ZIP_ERRNO : result;
    }
    if (result == ZIP_OK && !PatchHeaders(state->path, state->attribPatches, state->sizePatches)) {
        *failure = formatMessage("Failed to set internal attributes in zip file %s", state->path.c_str());
        return ZIP_ERRNO;
    }
    return result;
}

int zipOpenNewEntry(zipFile dest, const char* filename, uint32_t dosDate, uint16_t internalAttribs,
                    uint32_t externalAttribs, int method, int level, bool raw) {
    ZipWriteState* state = FindState(dest);
    if (state && state->entryCount >= MAX_ZIP_ENTRIES)
        g_logger->errorf(lcFailure, "Zip file %s would have more than %u entries (not supported)", state->path.c_str(),
                         unsigned(MAX_ZIP_ENTRIES));
    zip_fileinfo info;
    memset(&info, 0, sizeof(info));
    info.dosDate = dosDate;
    info.internal_fa = internalAttribs;
    info.external_fa = externalAttribs;
    if (dosDate == 0) {
        // minizip replaces a zero date by one computed from tmz_date; a month of -1 makes that
        // computation come out 0 as well.
        info.tmz_date.tm_mon = UINT_MAX;
    }
    uint32_t offset = state ? uint32_t(state->position) : 0;
    int result = zipOpenNewFileInZip2(dest, filename, &info, nullptr, 0, nullptr, 0, nullptr, method, level, raw);
    if (result == ZIP_OK && state) {
        state->entryCount++;
        state->entryOpen = true;
        state->entryRaw = raw;
        state->entryOffset = offset;
        state->entryInternalAttribs = internalAttribs;
        state->forcedDataType = -1;
        state->entryWritten = false;
    }
    return result;
}

static void NoteEntryClosed(zipFile dest) {
    ZipWriteState* state = FindState(dest);
    if (!state || !state->entryOpen)
        return;
    if (state->forcedDataType == 1)
        state->attribPatches[state->entryOffset] = 1;
    else if (state->forcedDataType == 0)
        state->attribPatches[state->entryOffset] = state->entryInternalAttribs;
    state->entryOpen = false;
}

int zipCloseEntry(zipFile dest) {
    int result = zipCloseFileInZip(dest);
    NoteEntryClosed(dest);
    return result;
}

int zipCloseEntryRaw(zipFile dest, uint32_t uncompressedSize, uint32_t crc) {
    int result = zipCloseFileInZipRaw(dest, uncompressedSize, crc);
    NoteEntryClosed(dest);
    return result;
}

std::string DescribeZipWriteError(zipFile dest, int result) {
    ZipWriteState* state = FindState(dest);
    if (state && state->tooLarge)
        return formatMessage("Zip file %s would grow past %llu bytes (not supported)", state->path.c_str(),
                             (unsigned long long)state->maxArchiveSize);
    if (state && state->writeError != 0)
        return WriteErrorMessage(*state);
    return formatMessage("Minizip error %d", result);
}

}  // namespace Ferry

int minizipCopyDataRaw(unzFile source, zipFile dest, void* buffer, unsigned bufferSize) {
    if (!source || !dest || !buffer || bufferSize == 0)
        return UNZ_PARAMERROR;
    Ferry::ZipWriteState* state = Ferry::FindState(dest);
    if (state && (!state->entryOpen || !state->entryRaw))
        return UNZ_PARAMERROR;
    // An entry open raw with nothing read yet: its compressed bytes lie at the stream position.
    unz_file_info64 info;
    ZPOS64_T start = unzGetCurrentFileZStreamPos64(source);
    int fd = start != 0 && unztell64(source) == 0 ? Ferry::UnzReadDescriptor(source) : -1;
    if (fd >= 0 && unzGetCurrentFileInfo64(source, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK) {
        // Into an entry with nothing written yet, the bytes go to the file directly: minizip's
        // writer copies byte by byte and computes a CRC that a raw entry does not use. It then
        // records a compressed size of 0, which closing the archive corrects in both headers.
        bool direct = state && state->stream && !state->entryWritten;
        if (state)
            state->entryWritten = true;
        auto* bytes = static_cast<uint8_t*>(buffer);
        for (uint64_t done = 0; done < info.compressed_size;) {
            size_t chunk = size_t(std::min<uint64_t>(bufferSize, info.compressed_size - done));
            ssize_t numRead = pread(fd, bytes, chunk, off_t(start + done));
            if (numRead <= 0)
                return UNZ_ERRNO;
            if (direct) {
                if (Ferry::TrackedWrite(state, state->stream, bytes, uLong(numRead)) != uLong(numRead))
                    return ZIP_ERRNO;
            } else {
                int result = zipWriteInFileInZip(dest, bytes, unsigned(numRead));
                if (result != ZIP_OK)
                    return result;
            }
            done += uint64_t(numRead);
        }
        if (direct)
            state->sizePatches[state->entryOffset] = uint32_t(info.compressed_size);
        return UNZ_OK;
    }
    if (state)
        state->entryWritten = true;
    while (true) {
        int numRead = unzReadCurrentFile(source, buffer, bufferSize);
        if (numRead < 0)
            return numRead;
        if (numRead == 0)
            return UNZ_OK;
        int result = zipWriteInFileInZip(dest, buffer, unsigned(numRead));
        if (result != ZIP_OK)
            return result;
    }
}

int zipForceDataType(zipFile dest, int dataType) {
    Ferry::ZipWriteState* state = dest ? Ferry::FindState(dest) : nullptr;
    if (!state || !state->entryOpen)
        return ZIP_PARAMERROR;
    state->forcedDataType = dataType & 1;
    return ZIP_OK;
}

int unzIsZip64(unzFile source) {
    if (!source)
        return 0;
    std::lock_guard<std::mutex> lock(Ferry::g_registryMutex);
    return Ferry::g_zip64Handles.count(source) ? 1 : 0;
}
