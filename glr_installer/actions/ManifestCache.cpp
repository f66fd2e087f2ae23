#include "actions/ManifestCache.h"

#include <minizip/unzip.h>
#include <sys/stat.h>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StdString.h"
#include "ferry/zip/ZipUtils.h"

using Ferry::g_logger;

namespace Actions {

namespace {

// Slots examined in every scan, free or not, so that cached manifests beyond a gap are found.
const int MIN_SLOTS_EXAMINED = 1000;

bool OpensAsZip(const std::string& path) {
    Ferry::UnzFileHolder zip(unzOpen64(path.c_str()));
    return !zip.empty();
}

// A slot holds a cached manifest only as a regular file of its own; a link is not followed, and
// the download's rename replaces it wherever it leads.
bool IsRegularFile(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool IsDirectory(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

ManifestCache::ManifestCache(std::string rootDir, const std::string& relDir)
    : _rootDir(std::move(rootDir)), _relDir(relDir), _dir(_rootDir == "." ? relDir : _rootDir + "/" + relDir) {}

// Each missing folder on the way, each checked before it is made, so that nothing is created
// beyond a folder linked outside and a failure names the folder and the reason.
void ManifestCache::CreateFolders() const {
    std::vector<std::string> parts;
    stdext::split(parts, _relDir, "/");
    std::string partial = _rootDir == "." ? "" : _rootDir + "/";
    for (const std::string& part : parts) {
        if (part.empty())
            continue;
        partial += part;
        Ferry::CheckDirectoryInsideRoot(partial, _rootDir);
        Ferry::CreateDir(partial);
        partial += "/";
    }
    Ferry::CheckDirectoryInsideRoot(SlotPath(0), _rootDir);
}

std::string ManifestCache::SlotPath(int slot) const {
    return _dir + "/" + std::to_string(slot) + ".iniz";
}

void ManifestCache::Scan(int freeSlotsNeeded) {
    CreateFolders();
    _cached.clear();
    _freeSlots.clear();
    for (int k = 0; k < MIN_SLOTS_EXAMINED || int(_freeSlots.size()) < freeSlotsNeeded; k++) {
        std::string path = SlotPath(k);
        // A folder under a slot's name is not ours to remove, and no download can take its place.
        if (IsDirectory(path))
            continue;
        if (!IsRegularFile(path)) {
            _freeSlots.push_back(path);
            continue;
        }
        if (OpensAsZip(path)) {
            _cached.push_back(path);
            continue;
        }
        g_logger->infof("Removing %s from manifest cache since it is not a valid zip", path.c_str());
        Ferry::RemoveFile(path);
        _freeSlots.push_back(path);
    }
    g_logger->infof("Detected %d manifests in cache", int(_cached.size()));
}

std::vector<std::string> ManifestCache::FreeSlots(size_t count) const {
    FERRY_ASSERT(count <= _freeSlots.size());
    return std::vector<std::string>(_freeSlots.begin(), _freeSlots.begin() + count);
}

Ferry::Manifest ManifestCache::ReadManifest(const std::string& path, const std::string& root) const {
    try {
        Ferry::Manifest manifest;
        manifest.ReadFromIniFile(path.c_str(), root);
        return manifest;
    } catch (const Ferry::ErrorException&) {
        g_logger->infof("Removing %s from manifest cache since it cannot be read", path.c_str());
        Ferry::RemoveFile(path);
        throw;
    }
}

}  // namespace Actions
