// Version evaluation: the manifests a version needs, fetched through the cache under
// .ferry/mani, and the update plan made from them.

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <set>

#include "actions/Actions.h"
#include "actions/InstallerDownloader.h"
#include "actions/ManifestCache.h"
#include "actions/ReleaseSignature.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/PhaseTimer.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/http/WholeFileLimits.h"
#include "ferry/manifest/ChecksummedZip.h"
#include "ferry/update/ChecksummedZipRemote.h"
#include "ferry/update/DownloadStore.h"
#include "ferry/update/RunUpdate.h"
#include "ferry/update/UpdateProcess.h"
#include "ferry/zip/ZipUtils.h"
#include "platform/ExecutablePath.h"
#include "state/ReleaseDigests.h"
#include "state/ReleaseKey.h"
#include "state/State.h"
#include "state/StoredState.h"

using Ferry::g_logger;

namespace Actions {

namespace {

const char* const TRUSTED_KEY_SUFFIX = "$$trusted";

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

// Manifests fetched in one pass, in fetch order: those whose URL failed are dropped.
struct FetchList {
    std::vector<std::string> urls;
    std::vector<Ferry::HashDigest> digests;
};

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

void ReportProgress(Ferry::ProgressIndicator* progress, double fraction, const std::string& text) {
    if (progress)
        progress->Update(fraction, text, -1.0, "");
}

ManifestKeys CollectManifestKeys(const std::string& version, const std::string& customManifestUrl) {
    ManifestKeys m;
    if (!customManifestUrl.empty()) {
        m.keys = {customManifestUrl, customManifestUrl};
        m.urls = {customManifestUrl, ""};
    } else {
        m.keys = {version + TRUSTED_KEY_SUFFIX};
        m.urls = {g_state->config.ChooseManifestUrl(version, true, g_state->preferredMirror)};
    }
    for (const std::string& provider : g_state->config.GetProvidedVersions(version)) {
        m.keys.push_back(provider);
        m.urls.push_back("");
    }
    for (const std::string& key : m.keys) m.loaded.push_back(g_state->loadedManifests.count(key) > 0);
    return m;
}

// Picks a URL for every provider not loaded yet (the target's was picked with the keys).
std::vector<std::string> ChooseUrlsToFetch(ManifestKeys& m) {
    g_logger->infof("Need to download manifests:");
    std::vector<std::string> urls;
    for (size_t i = 0; i < m.keys.size(); i++) {
        if (m.loaded[i])
            continue;
        if (i > 0)
            m.urls[i] = g_state->config.ChooseManifestUrl(m.keys[i], false, g_state->preferredMirror);
        urls.push_back(m.urls[i]);
        g_logger->infof("  %s at %s", m.keys[i].c_str(), m.urls[i].c_str());
    }
    return urls;
}

// Digests of the remote manifests; zero for those that could not be reached.
std::vector<Ferry::HashDigest> FetchManifestDigests(const std::vector<std::string>& urls,
                                                    Ferry::ProgressIndicator* progress) {
    std::unique_ptr<StopWatchingProgress> watcher;
    if (progress)
        watcher = std::make_unique<StopWatchingProgress>(progress);
    Downloader downloader(watcher.get());
    downloader.SetErrorMode(true);
    std::vector<Ferry::HashDigest> digests;
    {
        // A URL that fails here is dropped, or named when that ends the evaluation.
        Ferry::ErrorsHeldHere held;
        digests = Ferry::GetHashesOfRemoteChecksummedZips(downloader, urls);
    }
    g_logger->infof("Downloaded bytes: %lld", (long long)downloader.TotalBytesDownloaded());
    // A cancelled fetch says nothing about the mirrors, so none of them may be dropped for it.
    if (watcher && watcher->StopRequested())
        g_logger->errorf(Ferry::lcUserInterrupt, "Interrupted by user");
    return digests;
}

// A source whose manifest failed: a mirror (or another URL that is not the official server's) is
// dropped for the rest of the run, with one warning, and the manifest taken from another source;
// the official server's failure, or a custom URL's, is the evaluation's.
void DropFailedSource(const std::string& url, const std::exception_ptr& failure) {
    std::string reason;
    try {
        std::rethrow_exception(failure);
    } catch (const Ferry::ErrorException& e) {
        if (e.code == Ferry::lcUserInterrupt || InstallerConfig::IsUrlTrusted(url) || !g_state->config.ListsUrl(url))
            Ferry::Rethrow(failure);
        reason = e.what();
    }
    const std::string mirror = g_state->config.MirrorOfUrl(url);
    if (mirror.empty()) {
        g_logger->warningf("Manifest URL %s is dropped for this run: %s", url.c_str(), reason.c_str());
        g_state->config.RemoveFailingUrl(url);
        return;
    }
    g_logger->warningf("Mirror %s is dropped for this run: %s", mirror.c_str(), reason.c_str());
    g_state->config.RemoveMirrorUrls(mirror);
}

void DropFailedSource(const std::string& url, const std::string& reason) {
    DropFailedSource(url, std::make_exception_ptr(Ferry::ErrorException(reason, Ferry::lcFailure)));
}

// Whether `url` may still be used in this pass: a mirror dropped for another manifest is not.
bool StillOffered(const ManifestKeys& m, const std::string& url) {
    return InstallerConfig::IsUrlTrusted(url) || url == m.keys[0] || g_state->config.ListsUrl(url);
}

// The URLs whose digest arrived; the others leave the configuration.
FetchList DropFailingUrls(const ManifestKeys& m, const std::vector<std::string>& urls,
                          const std::vector<Ferry::HashDigest>& digests) {
    const Ferry::HashDigest zeroHash{};
    const int failed = int(std::count(digests.begin(), digests.end(), zeroHash));
    if (failed > 0)
        g_logger->infof("Failed to download %d manifests", failed);
    for (size_t j = 0; j < urls.size(); j++) {
        if (digests[j] != zeroHash)
            continue;
        if (!g_state->config.MirrorOfUrl(urls[j]).empty())
            DropFailedSource(urls[j], "Manifest " + urls[j] + " cannot be fetched");
        else if (StillOffered(m, urls[j]))
            g_state->config.RemoveFailingUrl(urls[j]);
    }
    FetchList working;
    for (size_t j = 0; j < urls.size(); j++) {
        if (digests[j] == zeroHash || !StillOffered(m, urls[j]))
            continue;
        working.urls.push_back(urls[j]);
        working.digests.push_back(digests[j]);
    }
    return working;
}

// The manifest fetched from `url` into `path` against what the accepted configuration lists for
// the URL, or else against the signature published beside it (with a release key).
void CheckFetchedManifest(const std::string& url, const std::string& path, Ferry::ProgressIndicator* progress) {
    const ListedFile* listed = g_state->config.FindListedManifest(url);
    if (!listed) {
        CheckDownloadedFileSignature(url, path, progress);
        return;
    }
    const ListedFile got = DigestFile(path);
    const unsigned long long release = g_state->config.GetReleaseNumber();
    if (got.size != listed->size || got.digest != listed->digest)
        g_logger->errorf(Ferry::lcFailure,
                         "Manifest %s is not the one release %llu lists for it (another version's, or changed): "
                         "%llu bytes with digest %s, listed %llu bytes with digest %s",
                         url.c_str(), release, (unsigned long long)got.size, got.digest.Hex().c_str(),
                         (unsigned long long)listed->size, listed->digest.Hex().c_str());
    g_logger->infof("Manifest %s is the one release %llu lists", url.c_str(), release);
}

// The last key not loaded yet whose URL is `url`.
size_t KeyFetchedFrom(const ManifestKeys& m, const std::string& url) {
    size_t pos = m.keys.size();
    for (size_t i = m.keys.size(); i-- > 0 && pos == m.keys.size();)
        if (!m.loaded[i] && m.urls[i] == url)
            pos = i;
    FERRY_ASSERT(pos < m.keys.size());
    return pos;
}

// Where manifest `url` with `digest` is now: a cached slot or one fetched earlier in this pass
// with the same stored digest, or else `slot`, into which it is downloaded (bounded by the size
// the configuration lists for it).
std::string FetchIntoSlot(const std::string& url, const Ferry::HashDigest& digest, const std::string& slot,
                          const std::vector<std::string>& candidates, Ferry::ProgressIndicator* progress) {
    const ListedFile* listed = g_state->config.FindListedManifest(url);
    Downloader downloader(progress);
    downloader.SetOpenRangeLimit(listed ? listed->size : Ferry::MAX_MANIFEST_FILE_BYTES);
    std::vector<std::string> paths = {slot};
    Ferry::DownloadChecksummedZips(downloader, {url}, {digest}, candidates, paths);
    if (downloader.TotalBytesDownloaded() > 0)
        g_logger->infof("Downloaded bytes: %lld", (long long)downloader.TotalBytesDownloaded());
    return paths[0];
}

// Fetches, checks and reads each manifest of `fetch` in turn. One that fails in any way drops its
// source (DropFailedSource), and its key stays not loaded for the next pass.
void FetchAndLoadManifests(ManifestKeys& m, const FetchList& fetch, const ManifestCache& cache, const std::string& root,
                           Ferry::ProgressIndicator* progress) {
    std::vector<std::string> slots = cache.FreeSlots(fetch.urls.size());
    std::vector<std::string> candidates = cache.CachedPaths();
    const std::set<std::string> cached(candidates.begin(), candidates.end());
    std::map<std::string, const Ferry::Manifest*> read;  // by slot, the loaded manifest read from it
    const double entries = double(fetch.urls.size());
    for (size_t j = 0; j < fetch.urls.size(); j++) {
        const std::string& url = fetch.urls[j];
        // A URL of a mirror dropped for an earlier manifest of this pass is not asked again.
        if (!StillOffered(m, url))
            continue;
        std::string path;
        std::exception_ptr failure;
        {
            // Written only if it ends the evaluation: a mirror left behind is a warning.
            Ferry::ErrorsHeldHere held;
            try {
                path = FetchIntoSlot(url, fetch.digests[j], slots[j], candidates, progress);
                g_logger->infof("  (%s) %s -> %s", fetch.digests[j].Hex().c_str(), url.c_str(), path.c_str());
                CheckFetchedManifest(url, path, progress);
                ReportProgress(progress, j / entries, Ferry::formatMessage("Loading manifest \"%s\"...", path.c_str()));
                size_t pos = KeyFetchedFrom(m, url);
                const std::string rootUrl = Ferry::GetDirPath(m.urls[pos]);
                auto earlier = read.find(path);
                Ferry::Manifest manifest = earlier == read.end() ? cache.ReadManifest(path, root) : *earlier->second;
                manifest.ReRoot(rootUrl);
                Ferry::Manifest& loaded = g_state->loadedManifests[m.keys[pos]] = std::move(manifest);
                read[path] = &loaded;
                g_state->manifestSources[m.keys[pos]] = {path, fetch.digests[j], rootUrl};
                g_state->setAsideManifests.erase(m.keys[pos]);
                m.loaded[pos] = true;
                if (!cached.count(path))
                    candidates.push_back(path);
            } catch (const Ferry::ErrorException&) {
                failure = std::current_exception();
            }
        }
        if (!failure)
            continue;
        // A refused manifest that this pass fetched leaves the cache again.
        if (!path.empty() && !cached.count(path) && !read.count(path) && stdext::exists(path))
            Ferry::RemoveFile(path);
        DropFailedSource(url, failure);
    }
    ReportProgress(progress, 1.0, "Manifests loaded");
}

// An honest mirror that lags a release behind serves another manifest at a version's URL than the
// official server does at the trusted one: known by the digests in the first bytes, before any
// download, it is dropped like a failing one. Its digest is cleared here.
void DropLaggingMirror(const ManifestKeys& m, const std::vector<std::string>& urls,
                       std::vector<Ferry::HashDigest>& digests) {
    // The target's key, then the providers', the version itself first; the URLs of this pass are
    // those of the keys not loaded yet, in key order.
    if (m.keys.size() < 2 || m.keys[0] == m.urls[0])
        return;
    std::vector<int> urlOfKey(m.keys.size(), -1);
    for (size_t i = 0, j = 0; i < m.keys.size(); i++)
        if (!m.loaded[i])
            urlOfKey[i] = int(j++);
    if (urlOfKey[1] < 0)
        return;
    const Ferry::HashDigest zero{};
    Ferry::HashDigest trusted = urlOfKey[0] >= 0 ? digests[size_t(urlOfKey[0])] : zero;
    auto source = g_state->manifestSources.find(m.keys[0]);
    if (urlOfKey[0] < 0 && source != g_state->manifestSources.end())
        trusted = source->second.digest;
    Ferry::HashDigest& provider = digests[size_t(urlOfKey[1])];
    const std::string& url = urls[size_t(urlOfKey[1])];
    if (trusted == zero || provider == zero || provider == trusted || g_state->config.MirrorOfUrl(url).empty())
        return;
    DropFailedSource(url, "Manifest " + url + " is not the one the official server publishes for version " + m.keys[1] +
                              " (digest " + provider.Hex() + ", official " + trusted.Hex() + ")");
    provider = zero;
}

// One pass: fetches every manifest not loaded yet, each from a newly chosen URL. Those whose URL
// fails stay not loaded, their source removed from the configuration.
void LoadMissingManifests(ManifestKeys& m, const std::string& root, Ferry::ProgressIndicator* progress) {
    g_logger->infof("Looking into manifests cache");
    ManifestCache cache;
    cache.Scan(m.NotLoadedCount());
    std::vector<std::string> urls = ChooseUrlsToFetch(m);
    g_logger->infof("Downloading hashes of remote manifests");
    std::vector<Ferry::HashDigest> digests = FetchManifestDigests(urls, progress);
    DropLaggingMirror(m, urls, digests);
    FetchList fetch = DropFailingUrls(m, urls, digests);
    g_logger->infof("Downloading actual remote manifests");
    FetchAndLoadManifests(m, fetch, cache, root, progress);
}

bool IsAvailable(const Ferry::FileMetainfo& file) {
    return file.location != Ferry::FileLocation::Nowhere;
}

void ForgetLoadedManifest(ManifestKeys& m, const std::string& key) {
    g_state->loadedManifests.erase(key);
    g_state->manifestSources.erase(key);
    g_state->setAsideManifests.erase(key);
    for (size_t i = 0; i < m.keys.size(); i++)
        if (m.keys[i] == key)
            m.loaded[i] = false;
}

// Reads the manifests this evaluation needs that an installation set aside, each from its cache
// slot while that still carries the digest it was read with; one that fails is fetched anew.
void BringBackSetAsideManifests(ManifestKeys& m, const std::string& root) {
    const ManifestCache cache;
    for (size_t i = 0; i < m.keys.size(); i++) {
        const std::string key = m.keys[i];
        if (!m.loaded[i] || g_state->setAsideManifests.count(key) == 0)
            continue;
        const State::ManifestSource source = g_state->manifestSources.at(key);
        try {
            if (Ferry::GetHashOfChecksummedZip(source.slot.c_str()) != source.digest) {
                g_logger->infof("Manifest %s changed in %s since it was read: fetching it again", key.c_str(),
                                source.slot.c_str());
                ForgetLoadedManifest(m, key);
                continue;
            }
            Ferry::Manifest manifest = cache.ReadManifest(source.slot, root);
            manifest.ReRoot(source.rootUrl);
            g_state->loadedManifests[key] = std::move(manifest);
            g_state->setAsideManifests.erase(key);
        } catch (const Ferry::ErrorException& e) {
            if (e.code == Ferry::lcUserInterrupt)
                throw;
            g_logger->infof("Manifest %s cannot be read again from %s: fetching it again", key.c_str(),
                            source.slot.c_str());
            ForgetLoadedManifest(m, key);
        }
    }
}

// The local manifest an installation set aside, from manifest.iniz: until the installation
// finishes that file holds the records the scan found, and afterwards those of what it installed.
void BringBackLocalManifest(const std::string& root) {
    if (!g_state->localManifestSetAside)
        return;
    g_logger->infof("Reading local %s again", LOCAL_MANIFEST_FILENAME);
    Ferry::Manifest local;
    local.ReadFromIniFile(LOCAL_MANIFEST_FILENAME, root);
    g_state->localManifest = std::move(local);
    g_state->localManifestSetAside = false;
}

void LogEvaluationStart(const std::string& version, const ManifestKeys& m) {
    g_logger->infof("Target manifest at %s", m.urls[0].c_str());
    g_logger->infof("Version %s needs files from %d versions", version.c_str(), int(m.keys.size()) - 1);
    for (size_t i = 1; i < m.keys.size(); i++)
        g_logger->debugf("  %s %s", m.keys[i].c_str(), m.loaded[i] ? "(loaded)" : "");
}

// What the install directory and the providers' available files offer together.
Ferry::Manifest CollectProvidedManifest(const ManifestKeys& m) {
    Ferry::Manifest provided = g_state->localManifest;
    for (size_t i = 1; i < m.keys.size(); i++)
        provided.AppendManifest(g_state->loadedManifests.at(m.keys[i]).Filter(IsAvailable));
    return provided;
}

std::unique_ptr<Ferry::UpdateProcess> DevelopUpdatePlan(const ManifestKeys& m, const std::vector<std::string>& zips,
                                                        const std::string& root, bool bitwiseExact) {
    const Ferry::Manifest& target = g_state->loadedManifests.at(m.keys[0]);
    Ferry::Manifest provided = CollectProvidedManifest(m);
    g_logger->infof("Collected full manifest: target (%d files) and provided (%d files)", target.size(),
                    provided.size());
    g_logger->infof("Developing update plan");
    // Kept downloads are looked for at every evaluation: a failed installation since the scan may
    // have kept some.
    return Ferry::PlanUpdate(root, target, std::move(provided), std::set<std::string>(zips.begin(), zips.end()),
                             bitwiseExact ? Ferry::UpdateType::BitwiseExact : Ferry::UpdateType::SameContents,
                             g_state->executor, InstallerServers());
}

VersionInfo MeasurePlan(const Ferry::UpdateProcess& updater, const std::vector<std::string>& zips) {
    VersionInfo info;
    for (const std::string& zip : zips) info.currentSize += stdext::file_size(zip);
    const Ferry::PlanSizes sizes = Ferry::SizesOf(updater);
    info.finalSize = sizes.inPlace.bytes + sizes.local.bytes + sizes.remote.bytes + sizes.missing.bytes;
    info.addedSize = sizes.local.bytes + sizes.remote.bytes;
    info.downloadSize = sizes.remote.bytes;
    info.missingSize = sizes.missing.bytes;
    info.removedSize = info.currentSize - sizes.inPlace.bytes;
    info.resumedSize = updater.ResumedBytes();
    return info;
}

void LogVersionInfo(const VersionInfo& info) {
    g_logger->infof("Update statistics:");
    g_logger->infof("  current: %llu", (unsigned long long)info.currentSize);
    g_logger->infof("  final: %llu", (unsigned long long)info.finalSize);
    g_logger->infof("  download: %llu", (unsigned long long)info.downloadSize);
    g_logger->infof("  added: %llu", (unsigned long long)info.addedSize);
    g_logger->infof("  removed: %llu", (unsigned long long)info.removedSize);
    g_logger->infof("  missing: %llu", (unsigned long long)info.missingSize);
    if (info.resumedSize > 0)
        g_logger->infof("  resumed: %llu", (unsigned long long)info.resumedSize);
}

}  // namespace

std::string VersionDescription(const std::string& version, const std::string& customManifestUrl) {
    return customManifestUrl.empty() ? version : version + " & " + customManifestUrl;
}

void SetPreferredMirror(const std::string& mirror) {
    g_state->preferredMirror = mirror;
}

void SetManifestsAside() {
    for (auto& [key, manifest] : g_state->loadedManifests)
        if (g_state->manifestSources.count(key) > 0 && g_state->setAsideManifests.insert(key).second)
            manifest.Clear();
    if (g_state->localManifestInFile && !g_state->localManifestSetAside) {
        g_state->localManifest.Clear();
        g_state->localManifestSetAside = true;
    }
}

void ForgetEvaluation() {
    g_state->refreshedVersion.clear();
}

VersionInfo RefreshVersionInfo(const std::string& version, const std::string& customManifestUrl, bool bitwiseExact,
                               Ferry::ProgressIndicator* progress) {
    Ferry::PhaseTimer timer;
    const std::string root = OsUtils::GetCwd();
    g_state->lastEvaluation = {version, customManifestUrl, bitwiseExact};
    g_logger->infof("Evaluating version %s", version.c_str());
    if (!customManifestUrl.empty())
        g_logger->infof("With custom manifest URL: %s", customManifestUrl.c_str());
    if (!g_state->preferredMirror.empty())
        g_logger->infof("Preferred mirror: %s", g_state->preferredMirror.c_str());

    ManifestKeys m = CollectManifestKeys(version, customManifestUrl);
    BringBackSetAsideManifests(m, root);
    BringBackLocalManifest(root);
    LogEvaluationStart(version, m);
    while (m.NotLoadedCount() > 0) LoadMissingManifests(m, root, progress);

    std::vector<std::string> zips = CollectGlrZipPaths(root);
    g_logger->infof("There are %d GLR-owned zips locally", int(zips.size()));
    for (const std::string& zip : zips) g_logger->debugf("  %s", zip.c_str());
    std::unique_ptr<Ferry::UpdateProcess> updater = DevelopUpdatePlan(m, zips, root, bitwiseExact);
    const bool ok = updater->PlanComplete();

    VersionInfo info = MeasurePlan(*updater, zips);
    FERRY_ASSERT(ok == (info.missingSize == 0));
    LogVersionInfo(info);
    if (!ok) {
        // A version of the configuration must be complete; only a custom manifest may describe
        // files nobody provides, which the sizes then show.
        if (customManifestUrl.empty())
            g_logger->errorf(Ferry::lcVersionUnavailable,
                             "Version %s cannot be installed: no server provides %llu bytes of its files: %s",
                             version.c_str(), (unsigned long long)info.missingSize,
                             Ferry::MissingFileNames(*updater).c_str());
        g_logger->warningf("No source for %llu bytes of the custom manifest's files: nothing can be installed",
                           (unsigned long long)info.missingSize);
        updater.reset();
    }
    g_state->updater = std::move(updater);
    g_state->refreshedVersion = VersionDescription(version, customManifestUrl);
    g_logger->infof("%s", timer.Summary("Evaluated version " + version).c_str());
    g_logger->infof("%s", "");
    return info;
}

}  // namespace Actions
