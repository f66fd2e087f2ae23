// Version evaluation: the manifests a version needs, fetched through the cache under
// .ferry/mani, and the update plan made from them.

#include <memory>

#include "actions/Actions.h"
#include "actions/InstallerDownloader.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/manifest/ChecksummedZip.h"
#include "ferry/update/UpdateProcess.h"
#include "ferry/zip/ZipUtils.h"
#include "platform/OsUtils.h"
#include "state/State.h"

using Ferry::g_logger;

namespace Actions {

namespace {

const char* const MANIFEST_CACHE_DIR = ".ferry/mani";
const char* const TRUSTED_KEY_SUFFIX = "$$trusted";
// Slots examined in every pass, free or not, so that cached manifests are found.
const int MIN_CACHE_SLOTS_EXAMINED = 1000;

// The manifests one evaluation involves: the target first, then the providers.
struct ManifestKeys {
    std::vector<std::string> keys;
    std::vector<std::string> urls;  // empty until chosen
    std::vector<bool> loaded;

    int NotLoadedCount() const {
        int count = 0;
        for (bool isLoaded : loaded) count += isLoaded ? 0 : 1;
        return count;
    }
};

struct CacheScan {
    std::vector<std::string> cached;     // manifests on disk, reusable by digest
    std::vector<std::string> freeSlots;  // in increasing order
};

std::string CacheSlotPath(int slot) {
    return std::string(MANIFEST_CACHE_DIR) + "/" + std::to_string(slot) + ".iniz";
}

CacheScan ScanManifestCache(int freeSlotsNeeded) {
    CacheScan scan;
    for (int k = 0; k < MIN_CACHE_SLOTS_EXAMINED || int(scan.freeSlots.size()) < freeSlotsNeeded; k++) {
        std::string path = CacheSlotPath(k);
        if (!stdext::is_regular_file(path)) {
            scan.freeSlots.push_back(path);
            continue;
        }
        Ferry::UnzFileHolder zip(unzOpen64(path.c_str()));
        if (!zip.empty()) {
            scan.cached.push_back(path);
            continue;
        }
        g_logger->infof("Removing %s from manifest cache since it is not a valid zip", path.c_str());
        Ferry::RemoveFile(path);
        scan.freeSlots.push_back(path);
    }
    g_logger->infof("Detected %d manifests in cache", int(scan.cached.size()));
    return scan;
}

// Remembers whether the user asked to stop, which the downloader's silent error mode would
// otherwise turn into failing URLs.
class StopWatchingProgress : public Ferry::ProgressIndicator {
public:
    explicit StopWatchingProgress(Ferry::ProgressIndicator* inner) : _inner(inner) {}
    int Update(double globalRatio, std::string globalComment, double localRatio, std::string localComment) override {
        int answer = _inner->Update(globalRatio, std::move(globalComment), localRatio, std::move(localComment));
        if (answer != 0)
            _stopRequested = true;
        return answer;
    }
    bool StopRequested() const { return _stopRequested; }

private:
    Ferry::ProgressIndicator* _inner;
    bool _stopRequested = false;
};

// Digests of the remote manifests; zero for those that could not be reached.
std::vector<Ferry::HashDigest> FetchManifestDigests(const std::vector<std::string>& urls,
                                                    Ferry::ProgressIndicator* progress) {
    std::unique_ptr<StopWatchingProgress> watcher;
    if (progress)
        watcher = std::make_unique<StopWatchingProgress>(progress);
    Downloader downloader(watcher.get());
    downloader.SetErrorMode(true);
    std::vector<Ferry::HashDigest> digests = Ferry::GetHashesOfRemoteChecksummedZips(downloader, urls);
    g_logger->infof("Downloaded bytes: %lld", (long long)downloader.TotalBytesDownloaded());
    // A cancelled fetch says nothing about the mirrors, so none of them may be dropped for it.
    if (watcher && watcher->StopRequested())
        g_logger->errorf(Ferry::lcUserInterrupt, "Interrupted by user");
    return digests;
}

// A cached copy is reused by the digest in its header alone, so damage further in shows only
// now; it leaves the cache, or every later evaluation would reuse it and fail the same way.
Ferry::IniData ReadCachedManifest(const std::string& path) {
    try {
        return Ferry::ReadIniFile(path.c_str());
    } catch (const Ferry::ErrorException&) {
        g_logger->infof("Removing %s from manifest cache since it cannot be read", path.c_str());
        Ferry::RemoveFile(path);
        throw;
    }
}

void ReportProgress(Ferry::ProgressIndicator* progress, double fraction, const std::string& text) {
    if (progress)
        progress->Update(fraction, text, -1.0, "");
}

// One pass: fetches every manifest not loaded yet, each from a newly chosen URL. Those whose URL
// fails stay not loaded, their URL removed from the configuration.
void LoadMissingManifests(ManifestKeys& m, const std::string& root, Ferry::ProgressIndicator* progress) {
    InstallerConfig& config = g_state->config;
    Ferry::CreateDir(".ferry");
    Ferry::CreateDir(MANIFEST_CACHE_DIR);
    g_logger->infof("Looking into manifests cache");
    CacheScan cache = ScanManifestCache(m.NotLoadedCount());

    g_logger->infof("Need to download manifests:");
    std::vector<std::string> fetchUrls;
    for (size_t i = 0; i < m.keys.size(); i++) {
        if (m.loaded[i])
            continue;
        if (i > 0)
            m.urls[i] = config.ChooseManifestUrl(m.keys[i], false);
        fetchUrls.push_back(m.urls[i]);
        g_logger->infof("  %s at %s", m.keys[i].c_str(), m.urls[i].c_str());
    }

    g_logger->infof("Downloading hashes of remote manifests");
    std::vector<Ferry::HashDigest> digests = FetchManifestDigests(fetchUrls, progress);
    const Ferry::HashDigest zeroHash{};
    int failed = 0;
    for (const Ferry::HashDigest& digest : digests) failed += digest == zeroHash ? 1 : 0;
    if (failed > 0) {
        g_logger->infof("Failed to download %d manifests", failed);
        std::vector<std::string> workingUrls;
        std::vector<Ferry::HashDigest> workingDigests;
        for (size_t j = 0; j < fetchUrls.size(); j++) {
            if (digests[j] == zeroHash) {
                config.RemoveFailingUrl(fetchUrls[j]);
                continue;
            }
            workingUrls.push_back(fetchUrls[j]);
            workingDigests.push_back(digests[j]);
        }
        fetchUrls = std::move(workingUrls);
        digests = std::move(workingDigests);
    }

    g_logger->infof("Downloading actual remote manifests");
    std::vector<std::string> paths(cache.freeSlots.begin(), cache.freeSlots.begin() + fetchUrls.size());
    const std::vector<Ferry::HashDigest>& allHashes = digests;
    for (size_t i = 0; i < fetchUrls.size(); i++) {
        FERRY_ASSERT(!(allHashes[i] == zeroHash));
        g_logger->infof("  (%s) %s -> %s", allHashes[i].Hex().c_str(), fetchUrls[i].c_str(), paths[i].c_str());
    }
    {
        Downloader downloader(progress);
        Ferry::DownloadChecksummedZips(downloader, fetchUrls, digests, cache.cached, paths);
        g_logger->infof("Downloaded bytes: %lld", (long long)downloader.TotalBytesDownloaded());
    }
    g_logger->infof("Downloaded manifests successfully");
    for (size_t i = 0; i < fetchUrls.size(); i++)
        g_logger->infof("  (%s) %s -> %s", digests[i].Hex().c_str(), fetchUrls[i].c_str(), paths[i].c_str());

    g_logger->infof("Loading downloaded manifests");
    const double entries = double(fetchUrls.size());
    for (size_t j = 0; j < fetchUrls.size(); j++) {
        ReportProgress(progress, j / entries, Ferry::formatMessage("Loading manifest \"%s\"...", paths[j].c_str()));
        int pos = -1;
        for (int i = int(m.keys.size()) - 1; i >= 0 && pos < 0; i--)
            if (!m.loaded[i] && m.urls[i] == fetchUrls[j])
                pos = i;
        FERRY_ASSERT(pos >= 0);
        Ferry::Manifest manifest;
        manifest.ReadFromIni(ReadCachedManifest(paths[j]), root);
        manifest.ReRoot(Ferry::GetDirPath(m.urls[pos]));
        g_state->loadedManifests[m.keys[pos]] = std::move(manifest);
        m.loaded[pos] = true;
        ReportProgress(progress, (j + 1) / entries, Ferry::formatMessage("Manifest \"%s\" loaded", paths[j].c_str()));
    }
    ReportProgress(progress, 1.0, "Manifests loaded");
}

bool IsAvailable(const Ferry::FileMetainfo& file) {
    return file.location != Ferry::FileLocation::Nowhere;
}

}  // namespace

VersionInfo RefreshVersionInfo(const std::string& version, const std::string& customManifestUrl, bool bitwiseExact,
                               Ferry::ProgressIndicator* progress) {
    const std::string root = OsUtils::GetCwd();
    const bool custom = !customManifestUrl.empty();
    g_logger->infof("Evaluating version %s", version.c_str());
    if (custom)
        g_logger->infof("With custom manifest URL: %s", customManifestUrl.c_str());
    if (!g_state->preferredMirror.empty())
        g_logger->infof("Preferred mirror: %s", g_state->preferredMirror.c_str());

    ManifestKeys m;
    if (custom) {
        m.keys = {customManifestUrl, customManifestUrl};
        m.urls = {customManifestUrl, ""};
    } else {
        m.keys = {version + TRUSTED_KEY_SUFFIX};
        m.urls = {g_state->config.ChooseManifestUrl(version, true)};
    }
    for (const std::string& provider : g_state->config.GetProvidedVersions(version)) {
        m.keys.push_back(provider);
        m.urls.push_back("");
    }
    for (const std::string& key : m.keys) m.loaded.push_back(g_state->loadedManifests.count(key) > 0);

    g_logger->infof("Target manifest at %s", m.urls[0].c_str());
    g_logger->infof("Version %s needs files from %d versions", version.c_str(), int(m.keys.size()) - 1);
    for (size_t i = 1; i < m.keys.size(); i++)
        g_logger->debugf("  %s %s", m.keys[i].c_str(), m.loaded[i] ? "(loaded)" : "");

    while (m.NotLoadedCount() > 0) LoadMissingManifests(m, root, progress);

    std::vector<std::string> zips = CollectGlrZipPaths(root);
    g_logger->infof("There are %d GLR-owned zips locally", int(zips.size()));
    for (const std::string& zip : zips) g_logger->debugf("  %s", zip.c_str());

    const Ferry::Manifest& target = g_state->loadedManifests.at(m.keys[0]);
    Ferry::Manifest provided = g_state->localManifest;
    for (size_t i = 1; i < m.keys.size(); i++)
        provided.AppendManifest(g_state->loadedManifests.at(m.keys[i]).Filter(IsAvailable));
    g_logger->infof("Collected full manifest: target (%d files) and provided (%d files)", target.size(),
                    provided.size());
    g_logger->infof("Developing update plan");

    auto updater = std::make_unique<Ferry::UpdateProcess>();
    updater->Init(target, provided, root);
    for (const std::string& zip : zips) updater->AddManagedZip(zip, false);
    bool ok = updater->DevelopPlan(bitwiseExact ? Ferry::UpdateType::BitwiseExact : Ferry::UpdateType::SameContents);

    VersionInfo info;
    for (const std::string& zip : zips) info.currentSize += stdext::file_size(zip);
    for (int i = 0; i < updater->MatchCount(); i++) {
        const Ferry::UpdateProcess::Match& match = updater->GetMatch(i);
        uint64_t size = match.target->compressedSize;
        info.finalSize += size;
        if (!match.provided) {
            info.missingSize += size;
            continue;
        }
        if (match.provided->location == Ferry::FileLocation::Remote)
            info.downloadSize += size;
        if (match.provided->location != Ferry::FileLocation::InPlace)
            info.addedSize += size;
    }
    FERRY_ASSERT(ok == (info.missingSize == 0));
    info.removedSize = info.currentSize - (info.finalSize - info.addedSize - info.missingSize);

    g_logger->infof("Update statistics:");
    g_logger->infof("  current: %llu", (unsigned long long)info.currentSize);
    g_logger->infof("  final: %llu", (unsigned long long)info.finalSize);
    g_logger->infof("  download: %llu", (unsigned long long)info.downloadSize);
    g_logger->infof("  added: %llu", (unsigned long long)info.addedSize);
    g_logger->infof("  removed: %llu", (unsigned long long)info.removedSize);
    g_logger->infof("  missing: %llu", (unsigned long long)info.missingSize);

    if (!ok) {
        // Only a manifest from outside the configuration may describe files nobody provides.
        FERRY_ASSERT(!customManifestUrl.empty());
        g_logger->warningf("No source for %llu bytes of the custom manifest's files: nothing can be installed",
                           (unsigned long long)info.missingSize);
        updater.reset();
    }
    g_state->updater = std::move(updater);
    g_logger->infof("%s", "");
    return info;
}

}  // namespace Actions
