#include "Clean.h"

#include <minizip/unzip.h>

#include <vector>

#include "Logging.h"
#include "Path.h"
#include "Utils.h"

namespace Ferry {

static const std::vector<std::string>& DeletePrefixes() {
    static const std::vector<std::string>* DELETE_PREFIXES =
        new std::vector<std::string>{"__reduced__", "__download", "__repacked__"};
    return *DELETE_PREFIXES;
}

static const std::string& RestorePrefix() {
    static const std::string* RESTORE_PREFIX = new std::string("__repacked__");
    return *RESTORE_PREFIX;
}

static bool HasDeletePrefix(const std::string& name) {
    for (const std::string& prefix : DeletePrefixes())
        if (StartsWith(name, prefix))
            return true;
    return false;
}

// A zip whose writing was cut off has no central directory yet and does not open.
static bool IsCompleteZip(const std::string& path) {
    unzFile handle = unzOpen(path.c_str());
    if (!handle)
        return false;
    unzClose(handle);
    return true;
}

void DoClean(std::string rootDir) {
    for (const std::string& relPath : EnumerateFilesInDirectory(rootDir, true)) {
        std::string name = GetFilename(relPath);
        if (!HasDeletePrefix(name))
            continue;
        std::string fullPath = rootDir + "/" + relPath;
        if (StartsWith(name, RestorePrefix())) {
            std::string finalPath = UnPrefixFile(relPath, RestorePrefix());
            std::string finalFull = rootDir + "/" + finalPath;
            // While the final name is taken, the old zip there is the intact copy. A repacked
            // zip cut off while being written never holds the last copy of any data (copies
            // count only once validated), so it is dropped rather than given a final name.
            if (!IfFileExists(finalFull) && IsCompleteZip(fullPath)) {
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
