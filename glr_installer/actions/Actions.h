#pragma once

// The actions behind the wizard's buttons. Each runs synchronously on the GUI thread, logs its
// steps, and reports failure by throwing Ferry::ErrorException. The install directory is always
// the current working directory.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <minizip/unzip.h>

#include "ferry/base/ProgressIndicator.h"
#include "ferry/update/Clean.h"
#include "ferry/zip/ZipUtils.h"

namespace Actions {

// ---- Install directory checks, restart and self-update ----

// Free space, in units of 2^20 bytes, without which nothing can work.
constexpr uint64_t MIN_FREE_SPACE_MB = 100;

// Bytes available to the user on the file system holding a path.
using DiskSpaceQuery = std::function<uint64_t(const std::string& path)>;

// Checks that `installDir` (or its nearest existing ancestor) is writable and has the least room
// anything needs; throws when not. Whether it holds the chosen version is CheckSpaceForPlan's to
// say, once there is a plan. `querySpace` replaces the file system's answer in tests.
void CheckSpaceAndPermissions(const std::string& installDir, const DiskSpaceQuery& querySpace = DiskSpaceQuery());

// Disk space the evaluated plan takes at its peak: the download, and the largest archive rebuilt
// beside the one it replaces. 0 without a plan.
uint64_t SpaceNeededForPlan();
// The warning when `availableBytes` are less than `neededBytes` and a margin, else empty.
std::string LowSpaceWarning(uint64_t availableBytes, uint64_t neededBytes);
// The soft warnings for the evaluated plan in the install directory, for the user to confirm
// (empty or one entry).
std::vector<std::string> CheckSpaceForPlan(const DiskSpaceQuery& querySpace = DiskSpaceQuery());
// Switches logging to the log file in the install directory (the same file on later calls).
void StartLogFile();
// Holds the install directory's run lock for the rest of the run; fails when another run has it.
void LockInstallDirectory();
void UnlockInstallDirectory();
// Copies the installer into `installDir` (created if missing) and restarts it there; returns
// only by throwing.
[[noreturn]] void RestartWithInstallDir(const std::string& installDir);
// Everything RestartWithInstallDir does before the restart: returns the executable to start.
std::string PrepareRestartWithInstallDir(const std::string& installDir);
// True when a newer build than the running one was published and has been downloaded,
// verified and unpacked to the temporary executable. `progress` may be null.
bool NeedsSelfUpdate(Ferry::ProgressIndicator* progress);
// Replaces the running executable with the one NeedsSelfUpdate unpacked and restarts it.
[[noreturn]] void DoSelfUpdate();
// The text of the helper script DoSelfUpdate starts.
std::string SelfUpdateRestartScript();

// URL of the installer configuration on the official server.
std::string ConfigFileUrl();
// URL of the checksummed zip holding the current installer build.
std::string SelfUpdateUrl();
// Where NeedsSelfUpdate keeps the downloaded archive and the unpacked new build.
std::string SelfUpdateTemporaryZip();
// Removes the temporary zip and executable an interrupted or failed self-update left; the
// check for a self-update does so first.
void RemoveSelfUpdateLeftovers();
std::string SelfUpdateTemporaryExecutable();

// ---- Config download and install directory scan ----

// Forgets everything of this run except what the last installation left behind.
void ResetRunState();

// Fills config of g_state, downloading glr_installer.ini first when `download`; leaves the
// configuration empty on failure. `progress` may be null.
void ReadConfigFile(bool download, Ferry::ProgressIndicator* progress);
// Cleans up after an interrupted update, re-reads the last install record and builds the local
// manifest: by analysing the game's archives when they changed (or `forceScan`), otherwise by
// reading manifest.iniz. `progress` may be null.
void ScanInstallDirectoryIfNecessary(bool forceScan, Ferry::ProgressIndicator* progress);

// Absolute paths of the game's archives below `rootDir`, in listing order.
std::vector<std::string> CollectGlrZipPaths(const std::string& rootDir);
// The archives whose temporaries cleanup may finish or delete: GLR-owned names, and the target
// and managed archives of the update in hand, if any.
Ferry::ArchivePredicate OwnArchives();
// Sets lastInstall of g_state from .ferry/lastinstall.ini, or to an empty record; never throws.
void ReadLastInstallInfo();
// True when `paths` differ from the fingerprint in .ferry/lastscan.ini or it cannot be read.
bool IfChangedSinceLastScan(const std::string& rootDir, const std::vector<std::string>& paths);

// ---- Version evaluation ----

// What installing the evaluated version means, in bytes.
struct VersionInfo {
    uint64_t currentSize = 0;   // the game's archives now on disk
    uint64_t finalSize = 0;     // compressed sizes of all target files
    uint64_t addedSize = 0;     // target files not already in place
    uint64_t removedSize = 0;   // what the present archives hold beyond the target files in place
    uint64_t downloadSize = 0;  // target files only available remotely
    uint64_t missingSize = 0;   // target files with no source at all
    uint64_t resumedSize = 0;   // kept downloads of an interrupted run that the plan reads
};

// Fetches the manifests `version` (or `customManifestUrl`, when not empty) needs, develops the
// update plan into updater of g_state, records the evaluated version and returns its sizes.
// `progress` may be null.
VersionInfo RefreshVersionInfo(const std::string& version, const std::string& customManifestUrl, bool bitwiseExact,
                               Ferry::ProgressIndicator* progress);
// Frees the records of the loaded and the local manifests for the installation, which needs only
// the updater's; the next evaluation reads them again from the manifest cache and manifest.iniz.
void SetManifestsAside();
// How an evaluation is named: the version, or the version and the custom manifest URL.
std::string VersionDescription(const std::string& version, const std::string& customManifestUrl);
// The mirror every later URL choice prefers; empty for automatic choice.
void SetPreferredMirror(const std::string& mirror);
// Makes the last evaluation stale, so that the Version page evaluates again.
void ForgetEvaluation();

// ---- Installation ----

// Loose files deleted before unpacking (null-terminated).
extern const char* const GLR_DELETE_ON_INSTALL[];
// Files made executable after unpacking (null-terminated).
extern const char* const GLR_MARK_EXECUTABLE[];
// Archives whose contents are unpacked into the install directory.
extern const char* const ZIPS_TO_UNPACK[];
extern const int ZIPS_TO_UNPACK_NUM;

// The strings of a null-terminated array.
std::vector<std::string> WrapStringList(const char* const* list);

// Both indicators may be null.
void PerformInstallDownload(Ferry::ProgressIndicator* downloadProgress, Ferry::ProgressIndicator* verifyProgress,
                            bool blockMultipart);
// "Resuming: 412 MB already downloaded" when the plan reads kept downloads, else empty.
std::string ResumingText();
// Bytes of kept downloads the plan reads, and bytes it still has to download; after a stopped or
// failed download, what was kept and what the next START fetches. 0 without a plan.
uint64_t KeptDownloadBytes();
uint64_t RemainingDownloadBytes();
// `progress` must be given.
void PerformInstallRepack(Ferry::ProgressIndicator* progress);
// `progress` may be null.
void PerformInstallFinalize(Ferry::ProgressIndicator* progress);
// After a failed or cancelled installation: removes the temporaries it left in the install
// directory, so that no run ends with them in place; throws when they cannot be removed.
void AbandonInstall();

// Absolute paths of the regular files below `rootDir` whose relative path is one of `names`.
std::vector<std::string> CollectFilesInList(const std::string& rootDir, const std::vector<std::string>& names);
std::vector<std::string> CollectGlrUnpackedFilesToDelete(const std::string& rootDir);
std::vector<std::string> CollectGlrUnpackedFilesMarkExecutable(const std::string& rootDir);
// Writes every entry of `zip` into the current directory; returns the entry names in order.
std::vector<std::string> UnpackZip(const Ferry::UnzFileHolder& zip);

// ---- Config restore and desktop shortcut ----

// The game's configuration file in the install directory.
constexpr const char* GAME_CONFIG_FILENAME = "Gloam.cfg";

// True when the last installation set the game's config aside.
bool CanRestoreOldConfig();
// Puts the set-aside config back in place of whatever the new version wrote.
void DoRestoreOldConfig();
bool IfShortcutExists();
// The game's executable in the install directory, relative to it; throws when there is none.
std::string GameExecutable();
// Desktop entry for the game's executable; throws when there is none.
void CreateShortcut();
// Starts the game's executable, detached from the installer; throws when it cannot.
void PlayGame();

}  // namespace Actions
