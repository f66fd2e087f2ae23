#include "ferry/update/Clean.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StdString.h"
#include "ferry/base/UniqueFd.h"
#include "ferry/zip/ZipRecords.h"

namespace Ferry {

namespace {

const char* const REPACKED_PREFIX = "__repacked__";
const char* const REDUCED_PREFIX = "__reduced__";
const char* const NORMALIZED_PREFIX = "__normalized__";
const char* const DOWNLOAD_PREFIX = "__download";
constexpr size_t MAX_DOWNLOAD_INDEX_DIGITS = 2;  // "__download0__" .. "__download99__"

// The archive name a temporary of ours stands for ("__download7__x.pk4" -> "x.pk4"), or empty
// when `name` has no such form.
std::string ArchiveOfTemporary(const std::string& name) {
    for (const char* prefix : {REPACKED_PREFIX, REDUCED_PREFIX, NORMALIZED_PREFIX})
        if (name.size() > strlen(prefix) && stdext::starts_with(name, prefix))
            return name.substr(strlen(prefix));
    if (!stdext::starts_with(name, DOWNLOAD_PREFIX))
        return "";
    size_t digits = strlen(DOWNLOAD_PREFIX), end = digits;
    while (end < name.size() && isdigit(static_cast<unsigned char>(name[end]))) end++;
    if (end == digits || end - digits > MAX_DOWNLOAD_INDEX_DIGITS || name.compare(end, 2, "__") != 0 ||
        name.size() <= end + 2)
        return "";
    return name.substr(end + 2);
}

}  // namespace

// A zip cut off while being written has no end record of its own. It may still end in a stored
// zip's end record, which readers accept as a zip with bytes before it; so a record must close the
// file and have the central directory right before itself.
static bool IsCompleteZip(const std::string& path) {
    UniqueFd fd(OpenRegularFile(path, O_RDONLY));
    struct stat info;
    if (!fd || fstat(fd.get(), &info) != 0)
        return false;
    const uint64_t size = uint64_t(info.st_size);
    std::vector<uint8_t> tail(size_t(std::min<uint64_t>(size, END_RECORD_REACH)));
    if (ReadFullyAt(fd.get(), tail.data(), tail.size(), size - tail.size()) != int64_t(tail.size()))
        return false;
    const uint64_t tailStart = size - tail.size();
    for (size_t at = FindEndRecord(tail.data(), tail.size()); at != RECORD_NOT_FOUND;
         at = FindEndRecord(tail.data(), tail.size(), at)) {
        EndOfCentralDirectory end;
        end.Read(tail.data() + at, tail.size() - at);
        if (at + EndOfCentralDirectory::SIZE + end.commentLength != tail.size())
            continue;
        if (uint64_t(end.directoryOffset) + end.directorySize != tailStart + at)
            continue;  // a stored zip's record, or a comment that looks like one
        unzFile handle = unzOpen(path.c_str());
        if (!handle)
            return false;
        unzClose(handle);
        return true;
    }
    return false;
}

void DoClean(std::string rootDir, const ArchivePredicate& isOwnArchive) {
    for (const std::string& relPath : EnumerateFilesInDirectory(rootDir, true)) {
        std::string name = GetFilename(relPath);
        std::string archive = ArchiveOfTemporary(name);
        if (archive.empty())
            continue;
        std::string archivePath = relPath.substr(0, relPath.size() - name.size()) + archive;
        if (!isOwnArchive(archivePath))
            continue;
        std::string fullPath = rootDir + "/" + relPath;
        if (stdext::starts_with(name, REPACKED_PREFIX)) {
            std::string finalPath = archivePath;
            std::string finalFull = rootDir + "/" + finalPath;
            // While the final name is taken, the old zip there is the intact copy: the update
            // deletes no zip that this one copied from before it takes its final name (but for
            // zips that copy from each other, replaced last, one after the other). A
            // repacked zip cut off while being written never holds the last copy of any data
            // (copies count only once validated), so it is dropped rather than given a final name.
            if (!stdext::exists(finalFull) && IsCompleteZip(fullPath)) {
                g_logger->infof("Restoring %s...", finalPath.c_str());
                RenameFile(fullPath, finalFull);
                continue;
            }
        }
        g_logger->infof("Deleting %s...", relPath.c_str());
        RemoveFile(fullPath);
    }
}

}  // namespace Ferry
