#include "ferry/zip/Normalize.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/zip/MinizipErrors.h"
#include "ferry/zip/ZipUtils.h"
#include "ferry/zip/ZipWriter.h"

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

std::vector<NormalizedEntry> FileEntriesByName(UnzFileIndexed& source) {
    std::vector<NormalizedEntry> entries;
    unz_file_info64 info;
    std::string name;
    int result = unzGoToFirstFile(source);
    while (result == UNZ_OK) {
        ReadCurrentEntryInfo(source, source.path(), info, name);
        NormalizedEntry entry{name, 0, 0};
        unzGetCurrentFilePosition(source, source.path(), &entry.start, nullptr, &entry.end);
        if (!IsDirectoryEntry(info, name))
            entries.push_back(entry);
        result = unzGoToNextFile(source);
    }
    if (result != UNZ_END_OF_LIST_OF_FILE)
        FailMinizip(result, "listing the entries of", source.path());
    std::stable_sort(entries.begin(), entries.end(), [](const NormalizedEntry& a, const NormalizedEntry& b) {
        return a.name != b.name ? a.name < b.name : a.start < b.start;
    });
    return entries;
}

// The header the normalized entry gets, or an error for what cannot be carried over.
ZipWriter::EntryHeader NormalizedHeader(const unz_file_info64& info, const std::string& name) {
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
    return {name,
            uint32_t(info.dosDate),
            uint16_t(info.compression_method),
            uint16_t(flags),
            uint16_t(info.internal_fa),
            uint32_t(info.external_fa & 0xFF)};
}

}  // namespace

void minizipNormalize(const char* sourcePath, const char* destinationPath) {
    std::string destination = destinationPath ? destinationPath : sourcePath;
    std::string tempPath = PrefixFile(destination, NORMALIZED_PREFIX);

    UnzFileIndexed source;
    source.Open(sourcePath);
    std::vector<NormalizedEntry> entries = FileEntriesByName(source);

    RawSourceFile sourceFile(sourcePath);
    // Whatever was left under the temporary name (a link, say) goes, rather than being written through.
    struct stat leftover;
    if (lstat(tempPath.c_str(), &leftover) == 0)
        RemoveFile(tempPath);
    ZipWriter normalized(tempPath);
    unz_file_info64 info;
    std::string name;
    for (const NormalizedEntry& entry : entries) {
        source.LocateByByterange(entry.start, entry.end);
        ReadCurrentEntryInfo(source, source.path(), info, name);
        ZipWriter::EntryHeader header = NormalizedHeader(info, name);
        uint32_t dataStart = 0;
        unzGetCurrentFilePosition(source, source.path(), nullptr, &dataStart, nullptr);
        normalized.CopyRawEntry(header, uint32_t(info.crc), uint32_t(info.uncompressed_size), sourceFile, dataStart,
                                uint32_t(info.compressed_size));
    }
    source.Clear();
    normalized.Close();

    // rename replaces the destination in one step; removing it first would leave no archive at
    // all if the process died in between.
    RenameFile(tempPath, destination);
}

}  // namespace Ferry
