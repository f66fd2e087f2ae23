#include "ferry/manifest/ChecksummedZip.h"

#include <minizip/unzip.h>

#include <cstdio>
#include <cstring>

#include "ferry/base/AtomicFile.h"
#include "ferry/base/BackgroundHash.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/zip/Deflate.h"
#include "ferry/zip/MinizipErrors.h"
#include "ferry/zip/ZipUtils.h"
#include "ferry/zip/ZipWriter.h"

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
constexpr uint32_t FIXED_DOS_DATE = 0x28210000;
// The payload is deflated at level 9, which the deflate flag bits record as 2.
constexpr int PAYLOAD_LEVEL = 9;
constexpr uint16_t PAYLOAD_FLAGS = 2;
constexpr size_t READ_CHUNK_SIZE = 65536;
constexpr size_t HASH_QUEUE_BYTES = 1u << 20;

// One read of the whole entry; minizip's result is a byte count or a negative error code.
size_t ReadCurrentEntry(unzFile zip, void* buffer, size_t size, const char* zipPath, const char* entry) {
    int result = unzReadCurrentFile(zip, buffer, unsigned(size));
    if (result < 0)
        FailMinizip(result, "reading", zipPath, entry);
    return size_t(result);
}

ZipWriter::EntryHeader FixedHeader(const char* name, uint16_t method, uint16_t flags) {
    return {name, FIXED_DOS_DATE, method, flags, 0, 0};
}

uint32_t Crc32Of(const void* data, uint32_t size) {
    return uint32_t(crc32(crc32(0L, Z_NULL, 0), static_cast<const Bytef*>(data), size));
}

}  // namespace

void WriteChecksummedZip(const char* zipPath, const void* data, uint32_t size, const char* filename,
                         Executor* executor) {
    Executor callerOnly{Executor::CallerOnly()};
    Executor& workers = executor ? *executor : callerOnly;
    // The digest and the CRC are taken beside the deflation rather than before it: a manifest of
    // a big game is megabytes of text, and the hash alone takes as long as the blocks on all cores.
    HashDigest digest;
    uint32_t crc = 0;
    std::vector<uint8_t> deflated;
    {
        TaskGroup summing(workers);
        summing.Run([&] {
            digest = Hasher().Update(data, size).Finalize();
            crc = Crc32Of(data, size);
        });
        deflated = DeflateInBlocks(data, size, PAYLOAD_LEVEL, workers);
        summing.Wait();
    }
    std::string text = CHECKSUMMED_HASH_PREFIX + digest.Hex();

    // Written next to the final name and renamed over it, so that a failure never leaves
    // a truncated archive where a reader expects a whole one.
    AtomicFile temporary(zipPath);
    temporary.ClearTemporaryName();
    {
        ZipWriter zip(temporary.temporaryPath());
        zip.BeginEntry(FixedHeader(CHECKSUMMED_HASH_FILENAME, 0, 0));
        zip.WriteEntryData(text.data(), text.size());
        zip.EndEntry(Crc32Of(text.data(), uint32_t(text.size())), uint32_t(text.size()));
        zip.BeginEntry(FixedHeader(filename, Z_DEFLATED, PAYLOAD_FLAGS));
        zip.WriteEntryData(deflated.data(), deflated.size());
        zip.EndEntry(crc, size);
        zip.Close();
    }
    temporary.Commit();
}

HashDigest GetHashOfChecksummedZip(const char* zipPath) {
    UnzFileHolder zip(zipPath);
    CheckMinizip(unzLocateFile(zip, CHECKSUMMED_HASH_FILENAME, 1), "locating entry \"hash.txt\" in", zipPath);
    unz_file_info64 info;
    CheckMinizip(unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0), "reading the header of",
                 zipPath, CHECKSUMMED_HASH_FILENAME);
    const size_t expectedSize = HASH_PREFIX_LEN + HASH_SIZE;
    if (info.uncompressed_size != expectedSize)
        g_logger->errorf(lcFailure, "Checksummed zip \"%s\" has a hash entry of %llu bytes instead of %zu", zipPath,
                         (unsigned long long)info.uncompressed_size, expectedSize);

    std::string text(expectedSize, '\0');
    CheckMinizip(unzOpenCurrentFile(zip), "opening", zipPath, CHECKSUMMED_HASH_FILENAME);
    size_t read = ReadCurrentEntry(zip, &text[0], text.size(), zipPath, CHECKSUMMED_HASH_FILENAME);
    if (read != text.size())
        g_logger->errorf(lcFailure, "Checksummed zip \"%s\" has a hash entry that holds %zu bytes instead of %zu",
                         zipPath, read, text.size());
    CheckMinizip(unzCloseCurrentFile(zip), "reading", zipPath, CHECKSUMMED_HASH_FILENAME);

    if (memcmp(text.data(), CHECKSUMMED_HASH_PREFIX, HASH_PREFIX_LEN) != 0)
        g_logger->errorf(lcFailure, "Checksummed zip \"%s\" has a hash entry that does not begin with \"%s\"", zipPath,
                         CHECKSUMMED_HASH_PREFIX);
    HashDigest digest;
    digest.Parse(text.c_str() + HASH_PREFIX_LEN);
    return digest;
}

std::vector<uint8_t> ReadChecksummedZip(const char* zipPath, const char* filename, uint64_t maxSize,
                                        Executor* executor) {
    Executor callerOnly{Executor::CallerOnly()};
    HashDigest expectedHash = GetHashOfChecksummedZip(zipPath);

    UnzFileHolder zip(zipPath);
    CheckMinizip(unzLocateFile(zip, filename, 1), ("locating entry \"" + std::string(filename) + "\" in").c_str(),
                 zipPath);
    unz_file_info64 info;
    CheckMinizip(unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0), "reading the header of",
                 zipPath, filename);
    if (info.uncompressed_size > maxSize)
        g_logger->errorf(lcFailure, "Entry %s of zip file \"%s\" declares %llu bytes, more than the %llu allowed",
                         filename, zipPath, (unsigned long long)info.uncompressed_size, (unsigned long long)maxSize);
    // The size is the archive's own claim: the buffer grows only with the bytes that really
    // come out, so a forged size cannot make us allocate gigabytes.
    std::vector<uint8_t> data;
    // Hashed while inflating, on a worker; nothing returns before the digest matches. The two
    // keep pace, so a short queue holds the inflater back only seldom.
    BackgroundHash hashing(executor ? *executor : callerOnly, HASH_QUEUE_BYTES);
    CheckMinizip(unzOpenCurrentFile(zip), "opening", zipPath, filename);
    for (;;) {
        const size_t have = data.size();
        data.resize(have + READ_CHUNK_SIZE);
        const size_t read = ReadCurrentEntry(zip, data.data() + have, READ_CHUNK_SIZE, zipPath, filename);
        data.resize(have + read);
        hashing.Feed(data.data() + have, read);
        if (read == 0 || data.size() > info.uncompressed_size)
            break;
    }
    if (data.size() != info.uncompressed_size)
        g_logger->errorf(lcMinizipError, "Entry %s of zip file \"%s\" holds %zu bytes instead of %llu", filename,
                         zipPath, data.size(), (unsigned long long)info.uncompressed_size);
    CheckMinizip(unzCloseCurrentFile(zip), "reading", zipPath, filename);

    HashDigest obtainedHash = hashing.Finish();
    if (obtainedHash != expectedHash)
        g_logger->errorf(lcFailure, "Entry %s of checksummed zip \"%s\" has hash %s, its hash entry says %s", filename,
                         zipPath, obtainedHash.Hex().c_str(), expectedHash.Hex().c_str());
    return data;
}

}  // namespace Ferry
