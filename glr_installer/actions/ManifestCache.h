#pragma once

// Manifests fetched by earlier evaluations, kept as checksummed zips in numbered slots under
// .ferry/mani, so that a manifest whose digest the server still publishes is not fetched again.

#include <string>
#include <vector>

#include "ferry/base/Ini.h"
#include "ferry/manifest/Manifest.h"

namespace Actions {

class ManifestCache {
public:
    // The cache of the install directory `rootDir` (the working directory by default), in its
    // `relDir`. A linked folder on the way is used only while it resolves inside `rootDir`.
    explicit ManifestCache(std::string rootDir = ".", const std::string& relDir = ".ferry/mani");

    // Examines the slots, creating the folder if needed: slots that open as zips are the cached
    // manifests, folders are passed over, the rest are dropped and free. Examines at least a
    // fixed number of slots, more until `freeSlotsNeeded` free ones are known.
    void Scan(int freeSlotsNeeded);
    // Paths of the cached manifests, offered for reuse by digest.
    const std::vector<std::string>& CachedPaths() const { return _cached; }
    // The first `count` free slots, in increasing order; at most as many as Scan found.
    std::vector<std::string> FreeSlots(size_t count) const;
    // Reads a slot's manifest. Damage behind a slot's digest shows only here: such a slot leaves
    // the cache before the error is passed on, so that no later evaluation reuses it.
    Ferry::Manifest ReadManifest(const std::string& path, const std::string& root) const;

    std::string SlotPath(int slot) const;

private:
    void CreateFolders() const;

    std::string _rootDir, _relDir, _dir;
    std::vector<std::string> _cached;
    std::vector<std::string> _freeSlots;
};

}  // namespace Actions
