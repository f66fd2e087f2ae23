// Installing the evaluated version: download, repack, and the finalization that records the
// result and tidies the install directory.

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>

#include "actions/Actions.h"
#include "actions/InstallerDownloader.h"
#include "ferry/base/AtomicFile.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/HeapTuning.h"
#include "ferry/base/Logging.h"
#include "ferry/base/PhaseTimer.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/update/Clean.h"
#include "ferry/update/DownloadStore.h"
#include "ferry/update/FinishUpdate.h"
#include "ferry/update/RunUpdate.h"
#include "ferry/update/UpdateProcess.h"
#include "ferry/zip/MinizipErrors.h"
#include "ferry/zip/ZipUtils.h"
#include "platform/ExecutablePath.h"
#include "platform/FileAccess.h"
#include "platform/LogUtils.h"
#include "state/State.h"
#include "state/StoredState.h"

using Ferry::g_logger;

namespace Actions {

const char* const GLR_DELETE_ON_INSTALL[] = {
    "Gloamreach.exe", "Gloamreachx64.exe", "Sidelibs.dll",   "Sidelibsx64.dll",  "gloamreach.x86",     "gloamreach.x64",
    "logicx86.dll",   "logicx86.so",       "glr_update.exe", "glr_update.linux", "glr_update.linux64", nullptr,
};
const char* const GLR_MARK_EXECUTABLE[] = {"gloamreach.x86", "gloamreach.x64", nullptr};
const char* const ZIPS_TO_UNPACK[] = {"glr_shared_stuff.zip"};
const int ZIPS_TO_UNPACK_NUM = 1;

namespace {

const char* const SET_ASIDE_CONFIG_PATTERN = "Gloam_%y%m%d_%H%M%S.cfg";
const size_t UNPACK_CHUNK_SIZE = 65536;
const char* const UNPACK_TEMP_SUFFIX = ".__unpacking__";
constexpr std::chrono::milliseconds TRIM_INTERVAL{200};

Ferry::UpdateProcess& TheUpdater() {
    const std::unique_ptr<Ferry::UpdateProcess>& updater = g_state->updater;
    FERRY_ASSERT(updater);
    return *updater;
}

Ferry::ProgressCallback CallbackOf(Ferry::ProgressIndicator* progress) {
    return progress ? progress->GetDownloaderCallback() : Ferry::ProgressCallback();
}

// The download frees buffers of every size all along, and what it freed inside the heap stays
// resident until handed back: without this the peak is the sum of all its momentary highs.
Ferry::ProgressCallback TrimmingFreedMemory(Ferry::ProgressCallback inner) {
    auto last = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    return [inner = std::move(inner), last](double fraction, const char* message) {
        const auto now = std::chrono::steady_clock::now();
        if (now - *last >= TRIM_INTERVAL) {
            Ferry::ReturnFreedMemory();
            *last = now;
        }
        return inner ? inner(fraction, message) : 0;
    };
}

// A phase of the update shown on one of the install page's indicators.
class IndicatorPhase : public Ferry::PhaseProgress {
public:
    explicit IndicatorPhase(Ferry::ProgressCallback callback) : _callback(std::move(callback)) {}
    Ferry::ProgressCallback Callback() override { return _callback; }

private:
    Ferry::ProgressCallback _callback;
};

// The update's account goes to the log.
Ferry::UpdateCallbacks LoggingCallbacks() {
    Ferry::UpdateCallbacks callbacks;
    callbacks.line = [](const std::string& line) { g_logger->infof("%s", line.c_str()); };
    return callbacks;
}

void Report(Ferry::ProgressIndicator* progress, double fraction, const std::string& text) {
    if (progress)
        progress->Update(fraction, text, -1.0, "");
}

// An entry name is written as a path below the working directory, so it must not be able to
// leave it.
void CheckEntryNameStaysInside(const std::string& name) {
    if (!name.empty() && name[0] == '/')
        g_logger->errorf(Ferry::lcFailure, "Refusing to unpack \"%s\": absolute path", name.c_str());
    size_t begin = 0;
    while (begin <= name.size()) {
        size_t end = name.find('/', begin);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(begin, end - begin, "..") == 0)
            g_logger->errorf(Ferry::lcFailure, "Refusing to unpack \"%s\": it leaves the install directory",
                             name.c_str());
        begin = end + 1;
    }
}

// Every entry name, in archive order; an archive without entries has none.
std::vector<std::string> ReadEntryNames(const Ferry::UnzFileHolder& zip) {
    std::vector<std::string> names;
    int result = unzGoToFirstFile(zip);
    while (result == UNZ_OK) {
        unz_file_info64 info;
        std::string name;
        Ferry::ReadCurrentEntryInfo(zip, zip.path(), info, name);
        names.push_back(name);
        result = unzGoToNextFile(zip);
    }
    if (result != UNZ_END_OF_LIST_OF_FILE)
        Ferry::FailMinizip(result, "listing the entries of", zip.path());
    return names;
}

bool IsMarkedExecutable(const std::string& name) {
    for (const char* const* each = GLR_MARK_EXECUTABLE; *each; each++)
        if (name == *each)
            return true;
    return false;
}

// Writes the current entry of `zip` to `path`; a file that could not be completed is removed.
// Written under a temporary name, created exclusively, and renamed over `path`: a link the
// player left at the name is replaced, never written through. An executable gets its mode before
// its data, so that the flush before the rename makes both durable, before any state says that
// the installation finished.
void UnpackCurrentEntry(const Ferry::UnzFileHolder& zip, const std::string& path, bool executable) {
    Ferry::CheckDirectoryInsideRoot(path, OsUtils::GetCwd());
    Ferry::AtomicFile file(path, path + UNPACK_TEMP_SUFFIX);
    const std::string& temporary = file.temporaryPath();
    // Whatever a run that died left at the temporary name is replaced.
    if (int error = file.Create())
        g_logger->errorf(Ferry::lcCantOpenFile, "Failed to open file \"%s\" (%s)", temporary.c_str(),
                         Ferry::OpenFailureText(error).c_str());
    struct stat info;
    if (executable && (fstat(file.fd(), &info) != 0 || fchmod(file.fd(), (info.st_mode & 07777) | 0111) != 0))
        g_logger->errorf(Ferry::lcFailure, "Could not mark file as executable: %s", temporary.c_str());
    try {
        Ferry::CheckMinizip(unzOpenCurrentFile(zip), "opening", zip.path(), path);
        std::vector<char> buffer(UNPACK_CHUNK_SIZE);
        while (true) {
            int read = unzReadCurrentFile(zip, buffer.data(), unsigned(buffer.size()));
            if (read < 0)
                Ferry::FailMinizip(read, "reading", zip.path(), path);
            if (read == 0)
                break;
            if (int error = file.Write(buffer.data(), size_t(read)))
                g_logger->errorf(Ferry::lcFailure, "Failed to write file %s (%s)", temporary.c_str(),
                                 Ferry::SystemErrorText(error).c_str());
        }
        // Closing is where minizip compares the CRC of what it inflated.
        Ferry::CheckMinizip(unzCloseCurrentFile(zip), "reading", zip.path(), path);
        if (int error = file.Close())
            g_logger->errorf(Ferry::lcFailure, "Failed to write file %s (%s)", temporary.c_str(),
                             Ferry::SystemErrorText(error).c_str());
        file.Commit();
    } catch (...) {
        unzCloseCurrentFile(zip);
        throw;
    }
}

// Distinct archive paths of a manifest, in ascending byte order.
std::vector<std::string> ArchivesOf(const Ferry::Manifest& manifest) {
    std::set<std::string> archives;
    for (int i = 0; i < manifest.size(); i++) archives.insert(manifest[i].zipPath->rel);
    return std::vector<std::string>(archives.begin(), archives.end());
}

bool IsBelowAny(const std::string& url, const std::vector<std::string>& roots) {
    for (const std::string& root : roots)
        if (url.compare(0, root.size(), root) == 0)
            return true;
    return false;
}

// The manifest URLs below a rejected source's base, the official server's included.
std::set<std::string> ManifestUrlsBelow(const std::vector<std::string>& rejectedRoots) {
    const InstallerConfig& config = g_state->config;
    std::set<std::string> failing;
    for (const std::string& version : config.GetAllVersions())
        for (const InstallerConfig::ProcessedUrl& url : config.GetManifestUrls(version))
            if (IsBelowAny(url.url, rejectedRoots))
                failing.insert(url.url);
    return failing;
}

// Removes the failing manifest URLs of rejected mirrors, and forgets the manifests loaded from there.
// The official server that failed to serve archives is no provider any more, but its manifests
// stay the trusted ones: the target's is read again from there.
void DropRejectedMirrors(const std::set<std::string>& failing, const std::vector<std::string>& rejectedRoots) {
    for (const std::string& url : failing) {
        if (InstallerConfig::IsUrlTrusted(url))
            g_state->config.ExcludeFromProviders(url);
        else
            g_state->config.RemoveFailingUrl(url);
    }
    for (auto it = g_state->loadedManifests.begin(); it != g_state->loadedManifests.end();) {
        const std::string& key = it->first;
        const Ferry::Manifest& manifest = it->second;
        // A manifest set aside has no records to look at, only the directory they were in.
        bool fromRejected = g_state->setAsideManifests.count(key) > 0 &&
                            IsBelowAny(g_state->manifestSources.at(key).rootUrl + "/", rejectedRoots);
        for (int i = 0; i < manifest.size() && !fromRejected; i++)
            fromRejected = IsBelowAny(manifest[i].zipPath->abs, rejectedRoots);
        if (!fromRejected) {
            ++it;
            continue;
        }
        g_state->manifestSources.erase(key);
        g_state->setAsideManifests.erase(key);
        it = g_state->loadedManifests.erase(it);
    }
}

// Before each download: its buffers are the run's largest, so the manifests it does not read
// make way.
void PrepareDownload() {
    SetManifestsAside();
    Ferry::ReturnFreedMemory();
    const uint64_t resumed = TheUpdater().ResumedBytes();
    if (resumed > 0)
        g_logger->infof("%s", Ferry::ResumingMessage(resumed).c_str());
}

// When a mirror fails and the plan has no other source for its files: the version is planned
// again from other mirrors' manifests, what was verified staying kept for the new plan. Null
// when no manifest of the configuration came from the rejected mirrors.
Ferry::UpdateProcess* EvaluateAgainWithoutMirrors(const std::vector<std::string>& rejectedRoots,
                                                  const std::vector<std::string>& failures,
                                                  Ferry::ProgressIndicator* progress) {
    const std::set<std::string> failing = ManifestUrlsBelow(rejectedRoots);
    if (failing.empty())
        return nullptr;
    bool officialFailed = false;
    for (const std::string& url : failing) officialFailed = officialFailed || InstallerConfig::IsUrlTrusted(url);
    const State::Evaluation evaluation = g_state->lastEvaluation;
    g_logger->warningf("%s; evaluating version %s again without the mirrors that failed", failures.back().c_str(),
                       evaluation.version.c_str());
    DropRejectedMirrors(failing, rejectedRoots);
    if (!officialFailed) {
        RefreshVersionInfo(evaluation.version, evaluation.customManifestUrl, evaluation.bitwiseExact, progress);
    } else {
        // Without the official server only the mirrors are left to provide; when none can, the
        // failures so far are the run's error.
        try {
            Ferry::ErrorsHeldHere held;
            RefreshVersionInfo(evaluation.version, evaluation.customManifestUrl, evaluation.bitwiseExact, progress);
        } catch (const Ferry::ErrorException& e) {
            if (e.code == Ferry::lcUserInterrupt)
                throw;
            g_logger->infof("No mirror provides what the official server failed to serve: %s", e.what());
            return nullptr;
        }
    }
    if (!g_state->updater)
        g_logger->errorf(Ferry::lcFailure, "Without the mirrors that failed, version %s cannot be installed: %s",
                         evaluation.version.c_str(), Ferry::NoSourceLeftMessage(failures).c_str());
    PrepareDownload();
    return g_state->updater.get();
}

void SetGameConfigAside() {
    if (!stdext::is_regular_file(GAME_CONFIG_FILENAME))
        return;
    std::string name = FormatFilenameWithDatetime(SET_ASIDE_CONFIG_PATTERN, "GLR config");
    g_logger->infof("Renaming %s to %s...", GAME_CONFIG_FILENAME, name.c_str());
    if (stdext::is_regular_file(name))
        g_logger->infof("Failed to rename: destination file already exists.");
    else
        Ferry::RenameFile(GAME_CONFIG_FILENAME, name);
    g_state->oldConfigFilename = name;
}

}  // namespace

std::vector<std::string> WrapStringList(const char* const* list) {
    std::vector<std::string> result;
    for (; *list; list++) result.push_back(*list);
    return result;
}

void PerformInstallDownload(Ferry::ProgressIndicator* downloadProgress, Ferry::ProgressIndicator* verifyProgress,
                            bool blockMultipart) {
    g_logger->infof("Starting installation: download");
    PrepareDownload();
    Ferry::UpdateRequest request;
    request.blockMultipart = blockMultipart;
    request.userAgent = GLR_USER_AGENT;
    Ferry::UpdateCallbacks callbacks = LoggingCallbacks();
    callbacks.progress = [downloadProgress, verifyProgress](const char* stage, uint64_t) {
        return std::make_unique<IndicatorPhase>(strcmp(stage, "Verifying") == 0
                                                    ? CallbackOf(verifyProgress)
                                                    : TrimmingFreedMemory(CallbackOf(downloadProgress)));
    };
    callbacks.moreSources = [downloadProgress](const std::vector<std::string>& rejectedRoots,
                                               const std::vector<std::string>& failures) {
        return EvaluateAgainWithoutMirrors(rejectedRoots, failures, downloadProgress);
    };
    Ferry::UpdateProcess* updater = &TheUpdater();
    const uint64_t bytes = Ferry::FetchStep(updater, request, callbacks);
    g_logger->infof("Downloaded bytes: %lld", (long long)bytes);
    g_logger->infof("%s", "");
}

std::string ResumingText() {
    const uint64_t resumed = TheUpdater().ResumedBytes();
    return resumed > 0 ? Ferry::ResumingMessage(resumed) : std::string();
}

uint64_t KeptDownloadBytes() {
    return g_state->updater ? g_state->updater->ResumedBytes() : 0;
}

uint64_t RemainingDownloadBytes() {
    return g_state->updater ? Ferry::BytesToDownload(*g_state->updater) : 0;
}

void PerformInstallRepack(Ferry::ProgressIndicator* progress) {
    g_logger->infof("Starting installation: repack");
    Ferry::ReturnFreedMemory();  // the download's, before the repack's peak comes on top
    Ferry::UpdateCallbacks callbacks = LoggingCallbacks();
    callbacks.progress = [progress](const char*, uint64_t) {
        return std::make_unique<IndicatorPhase>(CallbackOf(progress));
    };
    Ferry::RepackStep(TheUpdater(), callbacks);
    g_logger->infof("Repacking finished");
    g_logger->infof("%s", "");
}

void PerformInstallFinalize(Ferry::ProgressIndicator* progress) {
    Ferry::UpdateProcess& updater = TheUpdater();
    const std::string root = OsUtils::GetCwd();
    Ferry::ReturnFreedMemory();  // the repack's, before the manifest's text and its deflation
    Ferry::PhaseTimer timer;

    const Ferry::Manifest installed =
        Ferry::FinishUpdate(updater, LOCAL_MANIFEST_FILENAME, [progress](Ferry::FinishStep step) {
            switch (step) {
            case Ferry::FinishStep::SavingManifest:
                return Report(progress, 0.0, "Saving resulting manifest...");
            case Ferry::FinishStep::ManifestSaved:
                return Report(progress, 0.5, "Manifest saved");
            case Ferry::FinishStep::Cleaning:
                return Report(progress, 0.5, "Cleaning temporary zips...");
            case Ferry::FinishStep::CleaningFinished:
                return Report(progress, 0.6, "Cleaning finished");
            }
        });

    // Before unpacking, so that files the new version unpacks again are written anew and files
    // it no longer has are gone.
    Report(progress, 0.6, "Deleting old files...");
    for (const std::string& path : CollectGlrUnpackedFilesToDelete(root)) Ferry::RemoveFile(path);
    Report(progress, 0.7, "Deleting finished");

    std::vector<std::string> unpacked;
    for (int i = 0; i < ZIPS_TO_UNPACK_NUM; i++) {
        const std::string zipPath = (stdext::path(root) / ZIPS_TO_UNPACK[i]).string();
        // A version without this archive simply has nothing to unpack.
        Ferry::UnzFileHolder zip(stdext::is_regular_file(zipPath) ? unzOpen64(zipPath.c_str()) : nullptr, zipPath);
        if (zip.empty())
            continue;
        Report(progress, 0.7 + i * 0.1 / ZIPS_TO_UNPACK_NUM,
               Ferry::formatMessage("Unpacking %s...", ZIPS_TO_UNPACK[i]));
        std::vector<std::string> names = UnpackZip(zip);
        unpacked.insert(unpacked.end(), names.begin(), names.end());
        Report(progress, 0.7 + (i + 1) * 0.1 / ZIPS_TO_UNPACK_NUM, "Unpacking finished");
    }

    g_state->lastInstall = InstallState(g_state->refreshedVersion, ArchivesOf(installed), unpacked);

    Report(progress, 0.8, "Saving .ferry/lastscan.ini...");
    std::vector<std::string> watched = CollectGlrZipPaths(root);
    watched.push_back((stdext::path(root) / LOCAL_MANIFEST_FILENAME).string());
    ScanState scan = ScanState::ScanZipSet(watched, root);
    Ferry::CreateDir(STATE_DIR);
    Ferry::WriteIniFile(LAST_SCAN_FILENAME, scan.WriteToIni(), Ferry::IniMode::Plain);
    Report(progress, 0.85, "Saved properly");

    Report(progress, 0.85, "Saving .ferry/lastinstall.ini...");
    Ferry::CreateDir(STATE_DIR);
    Ferry::WriteIniFile(LAST_INSTALL_FILENAME, g_state->lastInstall.WriteToIni(), Ferry::IniMode::Plain);
    Report(progress, 0.9, "Saved properly");

    Report(progress, 0.9, "Mark as executable...");
    for (const std::string& path : CollectGlrUnpackedFilesMarkExecutable(root)) OsUtils::MarkAsExecutable(path);
    Report(progress, 0.95, "Executables marked");

    Report(progress, 0.95, "Renaming config file...");
    SetGameConfigAside();
    Report(progress, 1.0, "Renamed config file");

    Report(progress, 1.0, "Finalization complete");
    g_logger->infof("%s", timer.Summary("Finalized installation").c_str());
    g_logger->infof("%s", "");
}

void AbandonInstall() {
    g_logger->infof("Installation abandoned: cleaning temporary files");
    Ferry::DoClean(OsUtils::GetCwd(), OwnArchives());
}

std::vector<std::string> CollectFilesInList(const std::string& rootDir, const std::vector<std::string>& names) {
    std::set<std::string> wanted(names.begin(), names.end());
    std::vector<std::string> result;
    for (const std::string& rel : Ferry::EnumerateFilesInDirectory(rootDir, true))
        if (wanted.count(rel))
            result.push_back(Ferry::PathAR::FromRel(rel, rootDir).abs);
    return result;
}

std::vector<std::string> CollectGlrUnpackedFilesToDelete(const std::string& rootDir) {
    std::vector<std::string> names = WrapStringList(GLR_DELETE_ON_INSTALL);
    const std::vector<std::string>& owned = g_state->lastInstall.GetOwnedUnpackedFiles();
    names.insert(names.end(), owned.begin(), owned.end());
    return CollectFilesInList(rootDir, names);
}

std::vector<std::string> CollectGlrUnpackedFilesMarkExecutable(const std::string& rootDir) {
    return CollectFilesInList(rootDir, WrapStringList(GLR_MARK_EXECUTABLE));
}

std::vector<std::string> UnpackZip(const Ferry::UnzFileHolder& zip) {
    // Names are checked before anything is written, so a hostile archive leaves no trace.
    std::vector<std::string> names = ReadEntryNames(zip);
    for (const std::string& name : names) CheckEntryNameStaysInside(name);

    int result = unzGoToFirstFile(zip);
    for (const std::string& name : names) {
        Ferry::CheckMinizip(result, "listing the entries of", zip.path());
        UnpackCurrentEntry(zip, name, IsMarkedExecutable(name));
        result = unzGoToNextFile(zip);
    }
    if (result != UNZ_END_OF_LIST_OF_FILE)
        Ferry::FailMinizip(result, "listing the entries of", zip.path());
    return names;
}

}  // namespace Actions
