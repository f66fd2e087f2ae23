#include "ferry/zip/Normalize.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ferry/base/AtomicFile.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/zip/EntryHash.h"
#include "ferry/zip/MinizipErrors.h"
#include "ferry/zip/ZipStructure.h"
#include "ferry/zip/ZipUtils.h"
#include "ferry/zip/ZipWriter.h"

namespace Ferry {

namespace {

const char* const NORMALIZED_PREFIX = "__normalized__";
const uint16_t DATA_DESCRIPTOR_FLAG = 8;
const uint16_t UTF8_NAME_FLAG = 0x800;

bool IsDirectoryEntry(const unz_file_info64& info, const std::string& name) {
    if (info.uncompressed_size != 0 || info.compression_method != 0)
        return false;
    return (info.external_fa & 0x10) != 0 || (!name.empty() && name.back() == '/');
}

bool IsAscii(const std::string& name) {
    return std::all_of(name.begin(), name.end(), [](char c) { return (unsigned char)c < 0x80; });
}

struct NormalizedEntry {
    ZipWriter::EntryHeader header;
    uint32_t start;
    uint32_t end;
    uint64_t dataStart;
    uint32_t crc;
    uint32_t compressedSize;
    uint32_t uncompressedSize;
};

// The header the normalized entry gets, or an error for what cannot be carried over.
ZipWriter::EntryHeader NormalizedHeader(const unz_file_info64& info, const std::string& name,
                                        const std::string& archive) {
    const char* n = name.c_str();
    std::string in = " in zip file \"" + archive + "\"";
    if (info.compression_method != 0 && info.compression_method != Z_DEFLATED)
        g_logger->errorf(lcFailure, "File %s has compression %d (not supported)%s", n, int(info.compression_method),
                         in.c_str());
    // The data descriptor goes (the new local header carries CRC and sizes); the UTF-8 flag stays
    // only where a name needs it.
    int flags = int(info.flag & ~uLong(DATA_DESCRIPTOR_FLAG));
    if (IsAscii(name))
        flags &= ~UTF8_NAME_FLAG;
    if ((flags & ~(6 | UTF8_NAME_FLAG)) != 0)
        g_logger->errorf(lcFailure, "File %s has flags %d (not supported)%s", n, int(info.flag), in.c_str());
    if (info.internal_fa > 1)
        g_logger->errorf(lcFailure, "File %s has internal attribs %d (not supported)%s", n, int(info.internal_fa),
                         in.c_str());
    return {name,
            uint32_t(info.dosDate),
            uint16_t(info.compression_method),
            uint16_t(flags),
            uint16_t(info.internal_fa),
            uint32_t(info.external_fa & 0xFF)};
}

// Every file entry, headers checked, in name order; nothing is written before all passed.
std::vector<NormalizedEntry> FileEntriesByName(UnzFileIndexed& source) {
    const std::string& archive = source.path();
    std::vector<NormalizedEntry> entries;
    unz_file_info64 info;
    std::string name;
    int result = unzGoToFirstFile(source);
    while (result == UNZ_OK) {
        ReadCurrentEntryInfo(source, archive, info, name);
        if (!IsDirectoryEntry(info, name)) {
            NormalizedEntry entry{
                NormalizedHeader(info, name, archive), 0, 0, 0, uint32_t(info.crc), uint32_t(info.compressed_size),
                uint32_t(info.uncompressed_size)};
            uint32_t dataStart = 0;
            unzGetCurrentFilePosition(source, archive, &entry.start, &dataStart, &entry.end);
            entry.dataStart = dataStart;
            entries.push_back(entry);
        }
        result = unzGoToNextFile(source);
    }
    if (result != UNZ_END_OF_LIST_OF_FILE)
        FailMinizip(result, "listing the entries of", archive);
    std::stable_sort(entries.begin(), entries.end(), [](const NormalizedEntry& a, const NormalizedEntry& b) {
        return a.header.name != b.header.name ? a.header.name < b.header.name : a.start < b.start;
    });
    return entries;
}

// Reads the written archive back through minizip: every entry where it should be, its data
// inflating to the recorded size and CRC. Corrupt source data is caught here, before the
// result replaces anything.
void VerifyNormalized(const std::string& path, const std::string& sourcePath,
                      const std::vector<NormalizedEntry>& entries) {
    std::vector<ZipEntryLayout> layout = CheckZipStructure(path);
    FERRY_ASSERT(layout.size() == entries.size());
    UnzFileHolder zip(path);
    for (size_t i = 0; i < entries.size(); i++) {
        CheckMinizip(i == 0 ? unzGoToFirstFile(zip) : unzGoToNextFile(zip), "listing the entries of", path);
        const NormalizedEntry& entry = entries[i];
        const std::string& name = entry.header.name;
        // Named after the source in messages: the copy only carries its bytes.
        EntryDigest raw = HashCurrentEntry(zip, true, false, sourcePath, name);
        if (raw.count != entry.compressedSize)
            g_logger->errorf(lcFailure, "File %s has wrong compressed size: %u instead of %llu in zip file \"%s\"",
                             name.c_str(), entry.compressedSize, (unsigned long long)raw.count, sourcePath.c_str());
        // Inflating checks the deflate stream; closing compares the CRC.
        EntryDigest contents = HashCurrentEntry(zip, false, false, sourcePath, name);
        if (contents.count != entry.uncompressedSize)
            g_logger->errorf(lcFailure, "File %s has wrong uncompressed size: %u instead of %llu in zip file \"%s\"",
                             name.c_str(), entry.uncompressedSize, (unsigned long long)contents.count,
                             sourcePath.c_str());
    }
}

}  // namespace

void minizipNormalize(const char* sourcePath, const char* destinationPath) {
    std::string destination = destinationPath ? destinationPath : sourcePath;

    // minizip opens no archive without entries, so an archive without files cannot become one
    // the system reads: it is left as it is.
    bool noEntries = CheckZipStructure(sourcePath).empty();
    std::vector<NormalizedEntry> entries;
    if (!noEntries) {
        UnzFileIndexed source;
        source.Open(sourcePath);
        entries = FileEntriesByName(source);
    }
    if (entries.empty())
        g_logger->errorf(lcFailure, "Zip file \"%s\" holds no files", sourcePath);

    RawSourceFile sourceFile(sourcePath);
    AtomicFile temporary(destination, PrefixFile(destination, NORMALIZED_PREFIX));
    temporary.ClearTemporaryName();
    {
        ZipWriter normalized(temporary.temporaryPath());
        for (const NormalizedEntry& entry : entries)
            normalized.CopyRawEntry(entry.header, entry.crc, entry.uncompressedSize, sourceFile, entry.dataStart,
                                    entry.compressedSize);
        normalized.Close();
    }
    VerifyNormalized(temporary.temporaryPath(), sourcePath, entries);

    // rename replaces the destination in one step; removing it first would leave no archive at
    // all if the process died in between.
    temporary.Commit();
}

}  // namespace Ferry
