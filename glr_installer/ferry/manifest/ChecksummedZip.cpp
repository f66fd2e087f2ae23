#include "ferry/manifest/ChecksummedZip.h"

#include <unzip.h>
#include <zip.h>
#include <cstdio>
#include <cstring>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/zip/ZipUtils.h"
#include "ferry/zip/minizip_extra.h"

namespace Ferry {

const char* const CHECKSUMMED_HASH_FILENAME = "hash.txt";
const char* const CHECKSUMMED_HASH_PREFIX = "frMH:";
const size_t HASH_PREFIX_LEN = strlen(CHECKSUMMED_HASH_PREFIX);
const size_t HASH_SIZE = [] {
    HashDigest zero;
    zero.Clear();
    return zero.Hex().size();
}();

namespace {

// 1 January 2000, 00:00:00: a fixed stamp keeps the archive a function of its payload alone.
constexpr uLong FIXED_DOS_DATE = 0x28210000;
constexpr size_t READ_CHUNK_SIZE = 65536;

void CheckMinizip(int result) {
    if (result != 0)
        g_logger->errorf(lcMinizipError, "Minizip error %d", result);
}

// A failed write says why (a full disk, say) rather than only minizip's code.
void CheckZipWrite(zipFile zip, int result) {
    if (result != ZIP_OK)
        g_logger->errorf(lcMinizipError, "%s", DescribeZipWriteError(zip, result).c_str());
}

class ChecksummedZipWriter {
public:
    explicit ChecksummedZipWriter(const std::string& path)
        : _handle(zipOpenTracked(path.c_str(), MAX_ZIP_ARCHIVE_SIZE)) {
        if (!_handle)
            g_logger->errorf(lcCantOpenFile, "Failed to open zip file \"%s\"", path.c_str());
    }
    ~ChecksummedZipWriter() {
        if (_handle) {
            std::string ignored;
            zipCloseTracked(_handle, &ignored);
        }
    }
    ChecksummedZipWriter(const ChecksummedZipWriter&) = delete;
    ChecksummedZipWriter& operator=(const ChecksummedZipWriter&) = delete;
    operator zipFile() const { return _handle; }

    // Writes the central directory; an archive is only usable once this succeeded.
    void Close() {
        zipFile handle = _handle;
        _handle = nullptr;
        std::string failure;
        const int result = zipCloseTracked(handle, &failure);
        if (result != ZIP_OK && !failure.empty())
            g_logger->errorf(lcMinizipError, "%s", failure.c_str());
        CheckMinizip(result);
    }

private:
    zipFile _handle;
};

class UnzReader {
public:
    explicit UnzReader(const char* path) : _handle(unzOpen(path)) {
        if (!_handle)
            g_logger->errorf(lcCantOpenFile, "Failed to open zip file \"%s\"", path);
    }
    ~UnzReader() { unzClose(_handle); }
    UnzReader(const UnzReader&) = delete;
    UnzReader& operator=(const UnzReader&) = delete;
    operator unzFile() const { return _handle; }

private:
    unzFile _handle;
};

void WriteEntry(zipFile zip, const char* name, const void* data, uint32_t size, int method, int level) {
    zip_fileinfo info = {};
    info.dosDate = FIXED_DOS_DATE;
    CheckZipWrite(zip, zipOpenNewFileInZip(zip, name, &info, nullptr, 0, nullptr, 0, nullptr, method, level));
    CheckZipWrite(zip, zipWriteInFileInZip(zip, data, size));
    CheckZipWrite(zip, zipCloseFileInZip(zip));
}

// One read of the whole entry; minizip's result is a byte count or a negative error code.
size_t ReadCurrentEntry(unzFile zip, void* buffer, size_t size) {
    int result = unzReadCurrentFile(zip, buffer, unsigned(size));
    if (result < 0)
        CheckMinizip(result);
    return size_t(result);
}

// Removes a half-written temporary archive unless it was handed over to its final name.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : _path(std::move(path)) {}
    ~TemporaryFile() {
        if (!_path.empty())
            remove(_path.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return _path; }
    void Release() { _path.clear(); }

private:
    std::string _path;
};

}  // namespace

void WriteChecksummedZip(const char* zipPath, const void* data, uint32_t size, const char* filename) {
    Hasher hasher;
    hasher.Update(data, size);
    std::string text = CHECKSUMMED_HASH_PREFIX + hasher.Finalize().Hex();

    // Written next to the final name and renamed over it, so that a failure never leaves
    // a truncated archive where a reader expects a whole one.
    TemporaryFile temporary(std::string(zipPath) + ".__temp__");
    if (stdext::exists(temporary.path()))
        RemoveFile(temporary.path());
    {
        ChecksummedZipWriter zip(temporary.path());
        WriteEntry(zip, CHECKSUMMED_HASH_FILENAME, text.data(), uint32_t(text.size()), 0, 0);
        WriteEntry(zip, filename, data, size, Z_DEFLATED, 9);
        zip.Close();
    }
    RenameFile(temporary.path(), zipPath);
    temporary.Release();
}

HashDigest GetHashOfChecksummedZip(const char* zipPath) {
    UnzReader zip(zipPath);
    CheckMinizip(unzLocateFile(zip, CHECKSUMMED_HASH_FILENAME, 1));
    unz_file_info info;
    CheckMinizip(unzGetCurrentFileInfo(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0));
    FERRY_ASSERT(info.uncompressed_size == HASH_PREFIX_LEN + HASH_SIZE);

    std::string text(info.uncompressed_size, '\0');
    CheckMinizip(unzOpenCurrentFile(zip));
    size_t read = ReadCurrentEntry(zip, &text[0], text.size());
    FERRY_ASSERT(read == text.size());
    CheckMinizip(unzCloseCurrentFile(zip));

    FERRY_ASSERT(memcmp(text.data(), CHECKSUMMED_HASH_PREFIX, strlen(CHECKSUMMED_HASH_PREFIX)) == 0);
    HashDigest digest;
    digest.Parse(text.c_str() + HASH_PREFIX_LEN);
    return digest;
}

std::vector<uint8_t> ReadChecksummedZip(const char* zipPath, const char* filename) {
    HashDigest expectedHash = GetHashOfChecksummedZip(zipPath);

    UnzReader zip(zipPath);
    CheckMinizip(unzLocateFile(zip, filename, 1));
    unz_file_info info;
    CheckMinizip(unzGetCurrentFileInfo(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0));
    // The size is the archive's own claim: the buffer grows only with the bytes that really
    // come out, so a forged size cannot make us allocate gigabytes.
    std::vector<uint8_t> data;
    CheckMinizip(unzOpenCurrentFile(zip));
    for (;;) {
        const size_t have = data.size();
        data.resize(have + READ_CHUNK_SIZE);
        const size_t read = ReadCurrentEntry(zip, data.data() + have, READ_CHUNK_SIZE);
        data.resize(have + read);
        if (read == 0 || data.size() > info.uncompressed_size)
            break;
    }
    if (data.size() != info.uncompressed_size)
        g_logger->errorf(lcMinizipError, "Entry %s of zip file \"%s\" holds %zu bytes instead of %lu", filename,
                         zipPath, data.size(), (unsigned long)info.uncompressed_size);
    CheckMinizip(unzCloseCurrentFile(zip));

    Hasher hasher;
    hasher.Update(data.data(), data.size());
    HashDigest obtainedHash = hasher.Finalize();
    FERRY_ASSERT(expectedHash == obtainedHash);
    return data;
}

}  // namespace Ferry
