// Configuration download and the scan of the install directory into the local manifest.

#include <cerrno>
#include <cstdio>
#include <set>

#include "actions/Actions.h"
#include "actions/InstallerDownloader.h"
#include "actions/ReleaseSignature.h"
#include "ferry/base/AtomicFile.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Ini.h"
#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/base/PhaseTimer.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StdString.h"
#include "ferry/http/WholeFileLimits.h"
#include "ferry/manifest/Analyze.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/update/Clean.h"
#include "platform/ExecutablePath.h"
#include "platform/FileAccess.h"
#include "state/ReleaseKey.h"
#include "state/State.h"
#include "state/StoredState.h"

using Ferry::g_logger;
using Ferry::lcFailure;

namespace {

// Brings the configuration into memory and builds the local manifest, which records what the
// archives on disk contain. ReadConfigFile downloads the configuration or takes the stored one,
// parses it and compares its release number with the one accepted before.
// ScanInstallDirectoryIfNecessary loads the last install first, because its list of owned zips
// helps to decide which archives count, then cleans, collects and compares them with the last
// scan. A difference, a failed comparison or a forced scan leads to a new analysis; otherwise the
// stored manifest is read. Results stay in g_state for the version evaluation.
const char* const CONFIG_FILENAME = "glr_installer.ini";
const char* const CONFIG_SIGNATURE_FILENAME = "glr_installer.ini.sig";

// Both parts must match the path relative to the install root. "GLR_Base.PK4" fits the first rule,
// while "fms/glr_x.zip" fits none, since the ".zip" rule wants "glr_" at the very start.
struct OwnedZipRule {
    const char* prefix;
    const char* suffix;
};

// Letter case is ignored in both parts: the game's archives have been published in either.
const OwnedZipRule OWNED_ZIP_RULES[] = {
    {"glr_", ".pk4"},           {"glr_", ".zip"},          {"fms/glr_", ".pk4"},
    {"fms/greyfen/", ".pk4"},   {"fms/marrowby/", ".pk4"}, {"fms/marrowbyhall/", ".pk4"},
    {"fms/drillyard/", ".pk4"},
};

bool IsGlrOwnedZip(const std::string& rel, const std::vector<std::string>& ownedZips) {
    for (const OwnedZipRule& rule : OWNED_ZIP_RULES)
        if (stdext::istarts_with(rel, rule.prefix) && stdext::iends_with(rel, rule.suffix))
            return true;
    // Zips recorded by the last install are compared exactly, letter case included, unlike the
    // rules above.
    for (const std::string& owned : ownedZips)
        if (rel == owned)
            return true;
    return false;
}

// A configuration as the official server sent it, with the signature published beside it (empty
// without a release key), checked against the key but not yet parsed or kept.
struct DownloadedConfig {
    std::string text;
    std::string signature;
};

DownloadedConfig DownloadConfigFile(Ferry::ProgressIndicator* progress) {
    std::string url = Actions::ConfigFileUrl();
    g_logger->infof("Downloading config file from %s...", url.c_str());
    Ferry::PhaseTimer timer;
    DownloadedConfig config;
    uint64_t downloaded = 0;
    {
        Downloader downloader(progress);
        // A configuration is a few KiB: an answer that keeps growing is refused long before the
        // downloader's general cap would let it fill memory.
        downloader.SetOpenRangeLimit(Ferry::MAX_CONFIG_FILE_BYTES);
        downloader.EnqueueDownload(Ferry::DownloadSource(url), [&config](const void* data, uint32_t len) {
            config.text.append(static_cast<const char*>(data), len);
        });
        downloader.DownloadAll();
        downloaded = downloader.TotalBytesDownloaded();
        g_logger->infof("Downloaded bytes: %lld", (long long)downloaded);
    }
    if (ReleaseKey()) {
        config.signature = Actions::DownloadSignature(url, progress);
        CheckReleaseSignature(url, config.text.data(), config.text.size(), config.signature);
        g_logger->infof("Signature of %s holds", url.c_str());
    }
    g_logger->infof("%s", timer.Summary("Config file downloaded:", downloaded).c_str());
    return config;
}

// Keeps a configuration that was accepted whole, so that later runs may use it without the
// server. Each file through a temporary, so that a failure keeps the old one whole.
void StoreConfigFile(const DownloadedConfig& config) {
    if (ReleaseKey())
        Ferry::WriteFileAtomically(CONFIG_SIGNATURE_FILENAME, config.signature.data(), config.signature.size());
    Ferry::WriteFileAtomically(CONFIG_FILENAME, config.text.data(), config.text.size());
}

// A configuration kept from an earlier run is used only with the signature stored beside it.
void CheckStoredConfigSignature() {
    if (!ReleaseKey())
        return;
    // Tested separately so that the message names the missing signature instead of reporting a
    // plain read error.
    if (!stdext::exists(CONFIG_SIGNATURE_FILENAME))
        g_logger->errorf(lcFailure, "Signature of %s is missing (no %s)", CONFIG_FILENAME, CONFIG_SIGNATURE_FILENAME);
    std::vector<uint8_t> text = Ferry::ReadWholeFile(CONFIG_FILENAME);
    std::vector<uint8_t> signature = Ferry::ReadWholeFile(CONFIG_SIGNATURE_FILENAME);
    CheckReleaseSignature(CONFIG_FILENAME, text.data(), text.size(), std::string(signature.begin(), signature.end()));
}

// A signed configuration must not be older than one accepted before: an old release with a known
// flaw stays signed for ever. True when `number` is to be recorded as the one accepted now.
bool CheckReleaseNumber(uint64_t number) {
    if (!ReleaseKey())
        return false;
    uint64_t accepted = 0;
    bool stored = stdext::exists(RELEASE_STATE_FILENAME);
    if (stored) {
        try {
            Ferry::IniData ini = Ferry::ReadIniFile(RELEASE_STATE_FILENAME);
            accepted = InstallerConfig::ReadReleaseNumber(ini);
        } catch (const Ferry::ErrorException& e) {
            g_logger->errorf(lcFailure, "Cannot read the release accepted before from %s: %s", RELEASE_STATE_FILENAME,
                             e.what());
        }
    }
    if (number < accepted)
        g_logger->errorf(lcFailure, "Configuration of release %llu is older than release %llu accepted before",
                         (unsigned long long)number, (unsigned long long)accepted);
    return number > accepted || !stored;
}

void StoreReleaseNumber(uint64_t number, bool record) {
    if (record) {
        Ferry::CreateDir(STATE_DIR);
        Ferry::WriteIniFile(RELEASE_STATE_FILENAME, {{"Release", {{"number", std::to_string(number)}}}});
    }
    if (ReleaseKey())
        g_logger->infof("Release %llu accepted", (unsigned long long)number);
}

// Returns their total size in bytes.
uint64_t LogManagedZips(const std::vector<std::string>& zips) {
    g_logger->infof("Installation currently contains of %d GLR-owned zips", int(zips.size()));
    uint64_t totalSize = 0;
    for (const std::string& zip : zips) {
        g_logger->infof("  %s", zip.c_str());
        totalSize += stdext::file_size(zip);
    }
    // Decimal megabytes: 2,500,000,000 bytes are shown as 2500 MB.
    g_logger->infof("Total size of managed zips: %0.0lf MB", double(totalSize) * 1e-6);
    return totalSize;
}

// A first run has neither state file: one that is not there is no error, only the fallback. One
// that is there and cannot be read is still logged as the error it is.
bool StateFileMissing(const char* path) {
    if (stdext::exists(path))
        return false;
    g_logger->infof("%s does not exist", path);
    return true;
}

}  // namespace

namespace Actions {

void ResetRunState() {
    g_state->Reset();
}

void ReadConfigFile(bool download, Ferry::ProgressIndicator* progress) {
    g_state->config.Clear();
    try {
        // A downloaded configuration is parsed and checked whole before it replaces the kept one:
        // a refused one leaves the install directory as it was.
        if (download) {
            DownloadedConfig downloaded = DownloadConfigFile(progress);
            g_logger->infof("Loading installer config from %s", Actions::ConfigFileUrl().c_str());
            g_state->config.InitFromIni(Ferry::ParseIniText(downloaded.text.data(), downloaded.text.size()));
            g_state->config.SetReleaseDigests(ReadReleaseDigests(downloaded.text));
            const bool record = CheckReleaseNumber(g_state->config.GetReleaseNumber());
            StoreConfigFile(downloaded);
            StoreReleaseNumber(g_state->config.GetReleaseNumber(), record);
        } else {
            CheckStoredConfigSignature();
            g_logger->infof("Reading INI file %s", CONFIG_FILENAME);
            Ferry::IniData ini = Ferry::ReadIniFile(CONFIG_FILENAME);
            g_logger->infof("Loading installer config from it");
            g_state->config.InitFromIni(ini);
            std::vector<uint8_t> text = Ferry::ReadWholeFile(CONFIG_FILENAME);
            g_state->config.SetReleaseDigests(ReadReleaseDigests(std::string(text.begin(), text.end())));
            StoreReleaseNumber(g_state->config.GetReleaseNumber(),
                               CheckReleaseNumber(g_state->config.GetReleaseNumber()));
        }
    } catch (...) {
        g_state->config.Clear();
        throw;
    }
    g_logger->infof("%s", "");
}

AcceptedRelease FetchAcceptedRelease(Ferry::ProgressIndicator* progress) {
    DownloadedConfig downloaded = DownloadConfigFile(progress);
    InstallerConfig config;
    config.InitFromIni(Ferry::ParseIniText(downloaded.text.data(), downloaded.text.size()));
    CheckReleaseNumber(config.GetReleaseNumber());
    return {config.GetReleaseNumber(), ReadReleaseDigests(downloaded.text)};
}

// Returns absolute paths. The answer depends on g_state->lastInstall, so ReadLastInstallInfo has
// to run before it.
std::vector<std::string> CollectGlrZipPaths(const std::string& rootDir) {
    const std::vector<std::string>& ownedZips = g_state->lastInstall.GetOwnedZips();
    std::vector<std::string> paths;
    for (const std::string& rel : Ferry::EnumerateFilesInDirectory(rootDir, true))
        if (IsGlrOwnedZip(rel, ownedZips))
            paths.push_back(Ferry::PathAR::FromRel(rel, rootDir).abs);
    // Special files with an owned name are only reported; they do not enter the list that gets
    // analysed.
    for (const std::string& rel : Ferry::EnumerateSpecialFiles(rootDir))
        if (IsGlrOwnedZip(rel, ownedZips))
            g_logger->warningf("Skipping %s: not a regular file", rel.c_str());
    return paths;
}

// Builds the test of which archives are ours: those the current update manages or draws on, plus
// those IsGlrOwnedZip accepts. There may be no updater, for RefreshVersionInfo drops it when files
// have no source.
Ferry::ArchivePredicate OwnArchives() {
    std::set<std::string> inUpdate;
    if (g_state->updater) {
        const std::string& root = g_state->updater->GetRootDir();
        // Managed zips are absolute paths, but the predicate is asked about relative ones.
        for (const std::string& zip : g_state->updater->GetManagedZips())
            inUpdate.insert(Ferry::PathAR::FromAbs(zip, root).rel);
        const Ferry::Manifest& provided = g_state->updater->GetProvidedManifest();
        for (int i = 0; i < provided.size(); i++) inUpdate.insert(provided[i].zipPath->rel);
    }
    std::vector<std::string> owned = g_state->lastInstall.GetOwnedZips();
    // Both collections are captured by value, so the predicate stays valid after g_state gets
    // another updater or last install.
    return [inUpdate, owned](const std::string& rel) { return inUpdate.count(rel) > 0 || IsGlrOwnedZip(rel, owned); };
}

void ReadLastInstallInfo() {
    g_state->lastInstall = InstallState();
    g_logger->infof("Trying to read %s", LAST_INSTALL_FILENAME);
    try {
        if (!StateFileMissing(LAST_INSTALL_FILENAME)) {
            Ferry::IniData ini = Ferry::ReadIniFile(LAST_INSTALL_FILENAME);
            g_state->lastInstall = InstallState::ReadFromIni(ini);
            g_logger->infof("Last install state read successfully");
            return;
        }
    } catch (const std::exception&) {
    }
    g_logger->infof("Failed to read it: last install unknown");
}

bool IfChangedSinceLastScan(const std::string& rootDir, const std::vector<std::string>& paths) {
    g_logger->infof("Trying to read %s", LAST_SCAN_FILENAME);
    try {
        if (!StateFileMissing(LAST_SCAN_FILENAME)) {
            ScanState stored = ScanState::ReadFromIni(Ferry::ReadIniFile(LAST_SCAN_FILENAME));
            g_logger->infof("Last scan state read successfully");
            ScanState now = ScanState::ScanZipSet(paths, rootDir);
            if (now.NotChangedSince(stored)) {
                g_logger->infof("Zips seem to have not changed since last time");
                return false;
            }
            g_logger->infof("Perform scan because something changed since last run");
            return true;
        }
    } catch (const std::exception&) {
    }
    g_logger->infof("Failed to read it, fallback to scanning");
    g_state->localManifest.Clear();
    return true;
}

void ScanInstallDirectoryIfNecessary(bool forceScan, Ferry::ProgressIndicator* progress) {
    Ferry::PhaseTimer timer;
    g_state->localManifest.Clear();
    g_state->localManifestInFile = false;
    g_state->localManifestSetAside = false;
    std::string root = OsUtils::GetCwd();

    ReadLastInstallInfo();

    g_logger->infof("Cleaning temporary files");
    Ferry::DoClean(root, OwnArchives());

    g_logger->infof("Collecting set of already existing GLR-owned zips");
    std::vector<std::string> zips = CollectGlrZipPaths(root);
    std::vector<std::string> watched = zips;
    watched.push_back(Ferry::PathAR::FromRel(LOCAL_MANIFEST_FILENAME, root).abs);

    bool analyse = IfChangedSinceLastScan(root, watched);
    if (forceScan) {
        g_logger->infof("Do scanning because forced by user");
        analyse = true;
    }

    if (analyse) {
        uint64_t zipBytes = LogManagedZips(zips);
        g_logger->infof("Analysing the archives");
        Ferry::PhaseTimer analysis;
        // Every core: the analysis calls the indicator on this thread only, so the window keeps
        // drawing and shows the bytes analysed.
        Ferry::Manifest local =
            Ferry::DoAnalyzeInstalled(root, zips, true, g_state->executor,
                                      progress ? progress->GetDownloaderCallback() : Ferry::ProgressCallback());

        g_logger->infof("Saving results of analysis to manifest file");
        local.WriteToIniFile(watched.back().c_str(), Ferry::IniMode::Auto, &g_state->executor);
        g_state->localManifest = std::move(local);

        g_logger->infof("Saving current scan at %s", LAST_SCAN_FILENAME);
        // Taken after manifest.iniz is written, so the next start sees its new time and size.
        ScanState scan = ScanState::ScanZipSet(watched, root);
        Ferry::CreateDir(STATE_DIR);
        Ferry::WriteIniFile(LAST_SCAN_FILENAME, scan.WriteToIni());
        g_logger->infof("%s", analysis.Summary("Analysed", zipBytes).c_str());
        g_logger->infof("%s", "");
    } else {
        g_logger->infof("Trying to read local %s", LOCAL_MANIFEST_FILENAME);
        g_state->localManifest.ReadFromIniFile(LOCAL_MANIFEST_FILENAME, root);
        g_logger->infof("Local manifest read successfully");
        g_logger->infof("%s", timer.Summary("Scanned install directory").c_str());
        g_logger->infof("%s", "");
    }

    g_state->localManifestInFile = true;

    std::string problem = OsUtils::CanModifyFiles(watched, false);
    if (!problem.empty())
        g_logger->errorf(lcFailure, "%s.\nPlease make sure no Gloamreach-related programs are running and try again.",
                         problem.c_str());
}

}  // namespace Actions
