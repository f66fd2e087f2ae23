// Install directory checks, log file, restart in another directory and self-update.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "actions/Actions.h"
#include "actions/InstallerDownloader.h"
#include "actions/ReleaseSignature.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Hash.h"
#include "ferry/base/Logging.h"
#include "ferry/base/RunLock.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/UniqueFd.h"
#include "ferry/http/SlowRequestPolicy.h"
#include "ferry/http/WholeFileLimits.h"
#include "ferry/manifest/ChecksummedZip.h"
#include "ferry/update/ChecksummedZipRemote.h"
#include "platform/CaBundle.h"
#include "platform/DiskSpace.h"
#include "platform/ExecutablePath.h"
#include "platform/LogUtils.h"
#include "platform/SelfRestart.h"
#include "state/BuildIdentity.h"
#include "state/ReleaseDigests.h"
#include "state/ReleaseKey.h"
#include "state/ServerRoot.h"

using Ferry::g_logger;
using Ferry::lcFailure;

namespace {

// Prepares the directory and the executable the installer runs from. CheckSpaceAndPermissions
// judges a directory, PrepareRestartWithInstallDir puts a copy of the program there, and the run
// lock in g_runLock covers the working directory until it is released. NeedsSelfUpdate compares
// the running file with the server's build and, when they differ, leaves the new executable under
// a temporary name; DoSelfUpdate then swaps it in, so it may follow only a true answer. The
// temporary names derive from the path of the running executable, which lets these functions agree
// on them without passing anything along.
const char* const PERMISSIONS_PROBE = "__permissions_test";
const char* const TEMP_ZIP_SUFFIX = ".__temp__.zip";
const char* const TEMP_EXECUTABLE_SUFFIX = ".__temp__";
// The name the server publishes the installer under, whatever the player's copy is called now
// ("glr_installer (1)" after a second download, say).
const char* const CANONICAL_EXECUTABLE_NAME = "glr_installer";
const char* const DOWNLOAD_TEMP_SUFFIX = ".tmp";

uint64_t QueryAvailableSpace(const std::string& path) {
    return OsUtils::GetAvailableDiskSpace(path);
}

// Climbs from the wanted directory to the first ancestor that exists: with only "/games" present,
// "/games/glr/new" gives "/games". Space and permissions can thus be checked before anything is
// created.
std::string NearestExistingDirectory(const std::string& installDir) {
    stdext::path p = installDir;
    while (!stdext::is_directory(p)) {
        stdext::path parent = p.parent_path();
        // A path that is its own parent has nothing left above it. A missing relative name ends
        // here as well, by way of the empty path. The exception from errorf is what ends the loop.
        if (parent == p)
            g_logger->errorf(lcFailure, "Invalid installation directory %s: no ancestor directory exists",
                             installDir.c_str());
        p = parent;
    }
    return p.string();
}

void ProbeWriting(const std::string& dir, const std::string& installDir) {
    // A fresh name, created exclusively: a link or file the player left can never be the probe.
    std::string probe = dir + "/" + PERMISSIONS_PROBE + "_XXXXXX";
    g_logger->infof("Test writing file %s", probe.c_str());
    Ferry::UniqueFd fd(mkstemp(probe.data()));
    if (!fd)
        g_logger->errorf(lcFailure,
                         "Cannot write anything in installation directory \"%s\".\n"
                         "Please choose a directory where files can be created without admin rights.\n"
                         "A directory in your home folder, such as ~/Games/Gloamreach, is usually good.",
                         installDir.c_str());
    fd.Reset();
    stdext::remove(probe);
}

}  // namespace

Ferry::ServerRegistry& InstallerServers() {
    // Never destroyed: a download may still run on another thread while the process exits.
    static Ferry::ServerRegistry* servers = new Ferry::ServerRegistry();
    return *servers;
}

Downloader::Downloader(Ferry::ProgressIndicator* progress) : Ferry::Downloader(InstallerServers()) {
    SetUserAgent(GLR_USER_AGENT);
    if (progress)
        SetProgressCallback(progress->GetDownloaderCallback());
}

namespace Actions {

std::string ConfigFileUrl() {
    // Joined without a separator, so the root URL has to end with a slash.
    return ServerRootUrl() + "ferry/glr_installer.ini";
}

std::string SelfUpdateUrl() {
    return ServerRootUrl() + "ferry/" + CANONICAL_EXECUTABLE_NAME + ".zip";
}

void CheckSpaceAndPermissions(const std::string& installDir, const DiskSpaceQuery& querySpace) {
    std::string dir = NearestExistingDirectory(installDir);
    ProbeWriting(dir, installDir);

    g_logger->infof("Checking for free space at %s", dir.c_str());
    uint64_t available = querySpace ? querySpace(dir) : QueryAvailableSpace(dir);
    uint64_t megabytes = available >> 20;
    if (megabytes < MIN_FREE_SPACE_MB)
        g_logger->errorf(lcFailure,
                         "Only %0.0lf MB of free space is available in installation directory.\n"
                         "Installer surely won't work without at least %0.0lf MB of free space!",
                         double(megabytes), double(MIN_FREE_SPACE_MB));
}

namespace {

std::unique_ptr<Ferry::RunLock> g_runLock;

// Which implementation hashes decides much of the speed, and differs between machines.
void LogHashBackend() {
    const size_t builtIn = Ferry::AvailableHashBackends().size();
    const char* chosen = Ferry::HashBackendName(Ferry::DefaultHashBackend());
    if (builtIn == 1)
        g_logger->infof("BLAKE2s: %s", chosen);
    else
        g_logger->infof("BLAKE2s: %s, the faster on this machine of the %zu built in", chosen, builtIn);
}

}  // namespace

// A second call changes nothing: the lock stays on the directory that was current at the first
// one.
void LockInstallDirectory() {
    if (!g_runLock)
        g_runLock = std::make_unique<Ferry::RunLock>(OsUtils::GetCwd());
}

void UnlockInstallDirectory() {
    g_runLock.reset();
}

void StartLogFile() {
    // The new logger is in place before the old one goes, so nothing logs through a dead one.
    Ferry::Logger* previous = g_logger;
    LoggerGlr* logger = new LoggerGlr();
    g_logger = logger;
    delete previous;
    logger->Init();
    g_logger->infof("Install directory: %s", OsUtils::GetCwd().c_str());
    LogHashBackend();
    OsUtils::UseSystemCaBundle(InstallerServers());
    Ferry::ApplySlowRequestEnvironment();
}

// Returns the path of the program in installDir, creating the directory and the copy as needed.
// The running copy's file name is kept, and the restart itself is left to the caller.
std::string PrepareRestartWithInstallDir(const std::string& installDir) {
    g_logger->infof("Restarting GLR installer in directory: %s", installDir.c_str());
    if (!stdext::is_directory(installDir)) {
        g_logger->debugf("Creating missing directories for restart");
        bool created = false;
        try {
            created = stdext::create_directories(installDir);
        } catch (const stdext::filesystem_error&) {
            // An exception and a false result end in the same error below.
            created = false;
        }
        if (!created || !stdext::is_directory(installDir))
            g_logger->errorf(lcFailure, "Failed to create missing directories for restart");
    }
    std::string oldPath = OsUtils::GetExecutablePath();
    std::string newPath = (stdext::path(installDir) / OsUtils::GetExecutableName()).string();
    // The existence test comes first because equivalent can fail on a missing file. When both
    // paths are one file, copying must be skipped: the removal below would delete the program
    // before it is copied.
    if (stdext::exists(newPath) && stdext::equivalent(oldPath, newPath)) {
        g_logger->debugf("Old and new paths are equivalent: \"%s\" === \"%s\"", oldPath.c_str(), newPath.c_str());
    } else {
        g_logger->debugf("Copying updater to new install directory: \"%s\" -> \"%s\"", oldPath.c_str(),
                         newPath.c_str());
        // copy_file refuses an existing target, so an older copy has to go first.
        if (stdext::is_regular_file(newPath))
            stdext::remove(newPath);
        stdext::copy_file(oldPath, newPath);
    }
    return newPath;
}

void RestartWithInstallDir(const std::string& installDir) {
    std::string newPath = PrepareRestartWithInstallDir(installDir);
    OsUtils::ReplaceAndRestartExecutable(newPath, "", {});
}

// A program called "glr_installer (1)" gives "glr_installer (1).__temp__.zip" in the same
// directory.
std::string SelfUpdateTemporaryZip() {
    return OsUtils::GetExecutablePath() + TEMP_ZIP_SUFFIX;
}

std::string SelfUpdateTemporaryExecutable() {
    return OsUtils::GetExecutablePath() + TEMP_EXECUTABLE_SUFFIX;
}

namespace {

// The downloaded zip against what the accepted configuration lists for it.
void CheckListedInstaller(const std::string& url, const std::string& zipPath, const ReleaseDigests::Installer& listed,
                          uint64_t release) {
    const ListedFile got = DigestFile(zipPath);
    if (got.size != listed.file.size || got.digest != listed.file.digest)
        g_logger->errorf(lcFailure,
                         "Self-update archive %s is not the build release %llu lists: %llu bytes with digest %s, "
                         "listed %llu bytes with digest %s",
                         url.c_str(), (unsigned long long)release, (unsigned long long)got.size,
                         got.digest.Hex().c_str(), (unsigned long long)listed.file.size,
                         listed.file.digest.Hex().c_str());
    g_logger->infof("%s is the build release %llu lists", url.c_str(), (unsigned long long)release);
}

// A build that pins a key only ever gives way to one that is no older and pins one too: an old
// build, however well signed, may carry a fixed flaw, and one without a key checks nothing.
void CheckNewBuild(const std::string& url, const std::vector<uint8_t>& build, const ReleaseDigests::Installer* listed) {
    const BuildIdentity own = OwnBuildIdentity();
    std::optional<BuildIdentity> identity = FindBuildIdentity(build.data(), build.size());
    if (!identity)
        g_logger->errorf(lcFailure,
                         "The build at %s names no version, as builds older than this one (%s) do: not installed",
                         url.c_str(), own.version.c_str());
    if (CompareInstallerVersions(identity->version, own.version) < 0)
        g_logger->errorf(lcFailure, "The build at %s is version %s, older than this one (%s): not installed",
                         url.c_str(), identity->version.c_str(), own.version.c_str());
    if (identity->releaseKey.empty())
        g_logger->errorf(lcFailure, "The build at %s pins no release key: not installed", url.c_str());
    if (listed && identity->version != listed->version)
        g_logger->errorf(lcFailure, "The build at %s is version %s, not %s as the configuration lists: not installed",
                         url.c_str(), identity->version.c_str(), listed->version.c_str());
    g_logger->infof("The build at %s is version %s and pins a release key", url.c_str(), identity->version.c_str());
}

// The zip into `zipPath`, no larger than the listed size when one is listed.
void DownloadBuild(const std::string& url, const Ferry::HashDigest& remoteHash, const std::string& zipPath,
                   const ReleaseDigests::Installer* listed, uint64_t release, Ferry::ProgressIndicator* progress) {
    std::exception_ptr failure;
    {
        // With a listing, a failure is told as what it is: not the build listed.
        std::optional<Ferry::ErrorsHeldHere> held;
        if (listed)
            held.emplace();
        try {
            Downloader downloader(progress);
            downloader.SetOpenRangeLimit(listed ? listed->file.size : Ferry::MAX_SELF_UPDATE_FILE_BYTES);
            std::vector<std::string> outPaths = {zipPath};
            Ferry::DownloadChecksummedZips(downloader, {url}, {remoteHash}, {}, outPaths);
            g_logger->infof("Downloaded bytes: %lld", (long long)downloader.TotalBytesDownloaded());
            FERRY_ASSERT(zipPath == outPaths[0]);
        } catch (const Ferry::ErrorException& e) {
            if (!listed || e.code == Ferry::lcUserInterrupt)
                throw;
            failure = std::current_exception();
        }
    }
    if (!failure)
        return;
    try {
        std::rethrow_exception(failure);
    } catch (const Ferry::ErrorException& e) {
        g_logger->errorf(lcFailure, "Self-update archive %s is not the build release %llu lists (%llu bytes): %s",
                         url.c_str(), (unsigned long long)release, (unsigned long long)listed->file.size, e.what());
    }
}

}  // namespace

bool NeedsSelfUpdate(Ferry::ProgressIndicator* progress) {
    std::string exePath = OsUtils::GetExecutablePath();
    const std::string exeName = CANONICAL_EXECUTABLE_NAME;
    std::string url = SelfUpdateUrl();
    RemoveSelfUpdateLeftovers();

    g_logger->infof("Computing hash of myself at %s...", exePath.c_str());
    std::vector<uint8_t> myself = Ferry::ReadWholeFile(exePath);
    Ferry::HashDigest myHash = Ferry::Hasher().Update(myself.data(), myself.size()).Finalize();
    g_logger->infof("My hash is %s", myHash.Hex().c_str());

    // With a key, what the configuration the server publishes now lists is the one word on the
    // build to take.
    std::optional<AcceptedRelease> release;
    if (ReleaseKey())
        release = FetchAcceptedRelease(progress);
    const ReleaseDigests::Installer* listed =
        release && release->digests.installer ? &*release->digests.installer : nullptr;
    if (listed && CompareInstallerVersions(listed->version, OwnBuildIdentity().version) < 0) {
        g_logger->infof("The configuration lists installer %s, older than this one (%s): update not needed",
                        listed->version.c_str(), OwnBuildIdentity().version.c_str());
        return false;
    }

    g_logger->infof("Checking installer executable at %s...", url.c_str());
    Ferry::HashDigest remoteHash;
    {
        Downloader downloader(progress);
        remoteHash = Ferry::GetHashesOfRemoteChecksummedZips(downloader, {url})[0];
        g_logger->infof("Downloaded bytes: %lld", (long long)downloader.TotalBytesDownloaded());
    }
    g_logger->infof("Hash of installer on server is %s", remoteHash.Hex().c_str());
    if (remoteHash == myHash) {
        g_logger->infof("Hashes match, update not needed");
        return false;
    }

    std::string exeZipPath = SelfUpdateTemporaryZip();
    std::string tempExePath = SelfUpdateTemporaryExecutable();
    g_logger->infof("Downloading installer executable from %s...", url.c_str());
    try {
        DownloadBuild(url, remoteHash, exeZipPath, listed, release ? release->number : 0, progress);
        // The build runs next: nothing of it is used unless the publisher listed or signed exactly
        // these bytes. A refusal removes the zip with everything else.
        if (listed)
            CheckListedInstaller(url, exeZipPath, *listed, release->number);
        else
            CheckDownloadedFileSignature(url, exeZipPath, progress);

        g_logger->infof("Unpacking data from %s to temporary file %s", exeZipPath.c_str(), tempExePath.c_str());
        std::vector<uint8_t> data = Ferry::ReadChecksummedZip(exeZipPath.c_str(), exeName.c_str());
        if (ReleaseKey())
            CheckNewBuild(url, data, listed);
        Ferry::StdioFileHolder file(tempExePath.c_str(), "wb");
        bool written = fwrite(data.data(), 1, data.size(), file) == data.size();
        // A full disk shows up at the write or only when the buffer is flushed by the close.
        if (file.Close() != 0 || !written)
            g_logger->errorf(lcFailure, "Failed to write file %s: %s", tempExePath.c_str(), strerror(errno));
        Ferry::RemoveFile(exeZipPath);
    } catch (...) {
        // Neither half-made file may stay to fill the disk.
        RemoveSelfUpdateLeftovers();
        throw;
    }
    g_logger->infof("%s", "");
    return true;
}

void RemoveSelfUpdateLeftovers() {
    const std::string zip = SelfUpdateTemporaryZip();
    // The middle name is the zip's own name with ".tmp" added, as in
    // "glr_installer.__temp__.zip.tmp".
    for (const std::string& path : {zip, zip + DOWNLOAD_TEMP_SUFFIX, SelfUpdateTemporaryExecutable()}) {
        struct stat info;
        // Only what a self-update leaves is a regular file under these names; anything else is
        // not ours to remove.
        if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            g_logger->infof("Removing %s, left by an earlier self-update", path.c_str());
            Ferry::RemoveFile(path);
        }
    }
}

// Composes the script from the same paths DoSelfUpdate uses, without running it or releasing the
// lock.
std::string SelfUpdateRestartScript() {
    return OsUtils::ComposeReplaceAndRestartScript(OsUtils::GetExecutablePath(), SelfUpdateTemporaryExecutable(), {});
}

void DoSelfUpdate() {
    g_logger->infof("Replacing and restarting myself...");
    // The new build takes the lock itself and must not find it held by this process.
    UnlockInstallDirectory();
    std::string exePath = OsUtils::GetExecutablePath();
    OsUtils::ReplaceAndRestartExecutable(exePath, SelfUpdateTemporaryExecutable(), {});
}

}  // namespace Actions
