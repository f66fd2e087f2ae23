// Configuration download and the scan of the install directory.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <thread>

#include "actions/Actions.h"
#include "ferry/base/Ini.h"
#include "ferry/base/ParallelFor.h"
#include "ferry/manifest/IniZipped.h"
#include "installer/PhaseLines.h"
#include "state/State.h"
#include "state/StoredState.h"
#include "support/GameFixtures.h"
#include "support/InstallDirFixture.h"
#include "support/KeyValueFiles.h"
#include "support/OfficialServer.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Size and modification time as `stat` reports them.
std::string StatSection(const std::string& rel, const std::string& path) {
    struct stat info;
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    // The text has the layout that ParseWithConfigparser() returns, so it can be compared
    // directly. st_mtime gives the time in whole seconds.
    return "[Zip " + rel + "]\nmodTime=" + std::to_string(info.st_mtime) + "\nsize=" + std::to_string(info.st_size) +
           "\n";
}

void SetModificationTime(const std::string& path, fs::file_time_type time) {
    fs::last_write_time(path, time);
}

class InstallDirTest : public ::testing::Test {
protected:
    std::vector<std::string> ManagedRelPaths() {
        std::vector<std::string> rels;
        for (const std::string& abs : Actions::CollectGlrZipPaths(dir.path())) {
            // The prefix compared includes the slash after the directory. With "/tmp/a" (6
            // characters), "/tmp/a/glr_x.pk4" passes, and substr(7) on the next line leaves
            // "glr_x.pk4".
            EXPECT_EQ(abs.compare(0, dir.path().size() + 1, dir.path() + "/"), 0) << abs;
            rels.push_back(abs.substr(dir.path().size() + 1));
        }
        // Sorted so that the tests compare the set of archives and do not depend on the order in
        // which the directory is walked.
        std::sort(rels.begin(), rels.end());
        return rels;
    }

    ScopedTempDir dir;
    ScopedInstallDir _installDir{dir.path()};
    // Collects the messages of the actions. Many checks below tell which path a step took only by
    // the text logged here.
    CapturingLogger log;
};

// ---- CollectGlrZipPaths ----

struct OwnedZipCase {
    const char* rel;
    bool managed;
};

TEST_F(InstallDirTest, GameArchivesAreTheOnesTheRulesName) {
    const OwnedZipCase cases[] = {
        {"GLR_Base.PK4", true},              // letter case is ignored in the prefix and suffix
        {"glr_x/y.pk4", true},               // the prefix covers a top-level folder's name
        {"glr_sounds.Zip", true},            //
        {"fms/glr_x.pk4", true},             //
        {"fms/glr_x.zip", false},            // only .pk4 in fms/
        {"fms/Greyfen/m.PK4", true},         //
        {"fms/marrowby/a.pk4", true},        //
        {"fms/marrowbyhall/b.pk4", true},    //
        {"fms/drillyard/deep/c.pk4", true},  // any depth below the mission folder
        {"fms/drillyard/c.zip", false},      //
        {"fms/greyfen.pk4", false},          // the folder, not a name beginning like it
        {"fms/other/m.pk4", false},          //
        {"base/glr_x.pk4", false},           // the prefix applies to the whole relative path
        {"glr_notes.txt", false},            //
        {"other.pk4", false},                //
        {"glr_.pk4.bak", false},             //
    };
    std::vector<std::string> expected;
    for (const OwnedZipCase& c : cases) {
        WriteFile(dir / "placeholder", "");
        fs::create_directories(fs::path(dir / c.rel).parent_path());
        // The content is deliberately not an archive: a file is chosen by its relative path alone
        // and is not opened for that.
        WriteFile(dir / c.rel, "not even a zip");
        if (c.managed)
            expected.push_back(c.rel);
    }
    fs::remove(dir / "placeholder");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ManagedRelPaths(), expected);

    // An archive of the last installation counts whatever its name, compared exactly.
    g_state->lastInstall = InstallState("1.0", {"other.pk4", "Fms/Other/M.pk4"}, {});
    // Only one of the two recorded names is added. "Fms/Other/M.pk4" differs in letter case from
    // the file "fms/other/m.pk4", so that file stays unmanaged.
    expected.push_back("other.pk4");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ManagedRelPaths(), expected);
}

// ---- ReadConfigFile ----

class ConfigTest : public InstallDirTest {
protected:
    OfficialServer server;
};

TEST_F(ConfigTest, DownloadsTheConfigAndLoadsIt) {
    Actions::ReadConfigFile(true, nullptr);
    EXPECT_EQ(ReadFile(dir / "glr_installer.ini"), server.ConfigText());
    EXPECT_EQ(g_state->config.GetDefaultVersion(), "1.1");
    EXPECT_EQ(g_state->config.GetAllVersions(), (std::vector<std::string>{"1.0", "1.1", "1.2-beta"}));
    EXPECT_TRUE(log.Contains("Downloading config file from " + server.RootUrl() + "ferry/glr_installer.ini..."));
    EXPECT_TRUE(HasPhaseLine(log, "Config file downloaded:", true));
    auto requests = server.Official().Requests(1);
    // Exactly one request is expected, so the config arrives without a retry or a separate probe.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/ferry/glr_installer.ini");
    EXPECT_EQ(requests[0].userAgent, "glr_installer/1.10");
}

TEST_F(ConfigTest, WithoutDownloadTheCachedFileIsUsed) {
    Actions::ReadConfigFile(true, nullptr);
    server.PublishConfig("[Mirror]\n");  // the server's file is not looked at
    Actions::ReadConfigFile(false, nullptr);
    EXPECT_EQ(g_state->config.GetDefaultVersion(), "1.1");
    // Still the single request of the first call. Together with the unchanged default version,
    // this shows that the second call used only the file on disk.
    EXPECT_EQ(server.Official().Requests(1).size(), 1u);
}

TEST_F(ConfigTest, WithoutDownloadOrCacheReadingFails) {
    // The message holds the bare file name because the step opens the file relative to the working
    // directory, which the fixture makes the install directory.
    EXPECT_EQ(ErrorOf([] { Actions::ReadConfigFile(false, nullptr); }),
              "Failed to open file \"glr_installer.ini\" (error 2: No such file or directory)");
    EXPECT_TRUE(g_state->config.GetAllVersions().empty());
}

TEST_F(ConfigTest, FailedDownloadKeepsTheCachedFileAndLeavesNoConfig) {
    Actions::ReadConfigFile(true, nullptr);
    std::string cached = ReadFile(dir / "glr_installer.ini");
    fs::remove(server.OfficialDir() + "/ferry/glr_installer.ini");
    // Only the fact of a failure is checked, since the wording of the download error is not part
    // of what this test fixes.
    EXPECT_NE(ErrorOf([] { Actions::ReadConfigFile(true, nullptr); }), "<no error>");
    EXPECT_EQ(ReadFile(dir / "glr_installer.ini"), cached);
    // The first call had filled the configuration in memory. A failed download has to empty it,
    // even though the cached file survives, so that no later step works with the old versions.
    EXPECT_TRUE(g_state->config.GetAllVersions().empty());
}

TEST_F(ConfigTest, InvalidConfigLeavesNoConfig) {
    Actions::ReadConfigFile(true, nullptr);
    // Valid up to its last section, so InitFromIni has filled part of the configuration.
    server.PublishConfig(server.ConfigText() + "[Version 9.9]\nfolder=x\n");
    EXPECT_EQ(ErrorOf([] { Actions::ReadConfigFile(true, nullptr); }), "Version 9.9: no manifestUrl-s");
    // Both lists must be empty: neither the configuration of the first call nor the sections
    // parsed before the bad one may remain.
    EXPECT_TRUE(g_state->config.GetAllVersions().empty());
    EXPECT_TRUE(g_state->config.GetAllMirrors().empty());
}

// ---- ScanInstallDirectoryIfNecessary ----

class ScanTest : public InstallDirTest {
protected:
    void Scan(bool force = false, Ferry::ProgressIndicator* progress = nullptr) {
        // Cleared first, so that the checks after a call see only the messages of that scan.
        // Without this, Analysed() would stay true after the first analysis.
        log.lines.clear();
        Actions::ScanInstallDirectoryIfNecessary(force, progress);
    }
    // Relies on the message logged when archives are really read, as opposed to loading the stored
    // manifest. It speaks only of the latest Scan().
    bool Analysed() const { return log.Contains("Analysing the archives"); }
    // Writes the archives straight into the directory without running an installation, so no
    // install record exists unless a test writes one.
    void InstallGame(const std::string& version) { WriteGame(FindPublishedVersion(version).game, dir.path()); }
    size_t FileCount(const std::string& version) {
        size_t count = 0;
        for (const GameZip& zip : FindPublishedVersion(version).game) count += zip.files.size();
        return count;
    }
};

TEST_F(ScanTest, FirstRunInAnEmptyDirectory) {
    OfficialServer server;
    Actions::ReadConfigFile(true, nullptr);
    Scan();
    EXPECT_TRUE(log.Contains("Failed to read it: last install unknown"));
    EXPECT_TRUE(log.Contains("Failed to read it, fallback to scanning"));
    // Nothing is wrong with a first run: no state file there is no error.
    for (const CapturingLogger::Line& line : log.lines) EXPECT_NE(line.severity, Ferry::sevError) << line.text;
    EXPECT_TRUE(log.Contains("Installation currently contains of 0 GLR-owned zips"));
    EXPECT_TRUE(Analysed());
    EXPECT_TRUE(HasPhaseLine(log, "Analysed", true));  // the time taken depends on the machine's load
    EXPECT_EQ(g_state->localManifest.size(), 0);
    EXPECT_EQ(g_state->lastInstall.GetVersion(), "");

    Ferry::Manifest stored;
    stored.ReadFromIni(Ferry::ReadIniFile((dir / "manifest.iniz").c_str()), dir.path());
    EXPECT_EQ(stored.size(), 0);
    // Even without archives the fingerprint has one section, for the manifest itself. It holds the
    // manifest's final size and time, so the manifest must be written before the fingerprint is
    // taken.
    EXPECT_EQ(ParseWithConfigparser(dir / ".ferry/lastscan.ini"), StatSection("manifest.iniz", dir / "manifest.iniz"));
}

TEST_F(ScanTest, SecondRunReadsTheStoredManifest) {
    InstallGame("1.0");
    Scan();
    ASSERT_TRUE(Analysed());
    ASSERT_EQ(size_t(g_state->localManifest.size()), FileCount("1.0"));
    EXPECT_TRUE(HasPhaseLine(log, "Analysed", true));
    // Bytes and time are both kept. A rebuild could produce the same bytes again, so only the
    // unchanged time shows that the second run left the file alone.
    std::string manifestBytes = ReadFile(dir / "manifest.iniz");
    auto manifestTime = fs::last_write_time(dir / "manifest.iniz");

    Scan();
    EXPECT_TRUE(log.Contains("Last scan state read successfully"));
    EXPECT_TRUE(log.Contains("Zips seem to have not changed since last time"));
    EXPECT_TRUE(log.Contains("Local manifest read successfully"));
    EXPECT_TRUE(HasPhaseLine(log, "Scanned install directory", false));
    EXPECT_FALSE(Analysed());
    EXPECT_EQ(size_t(g_state->localManifest.size()), FileCount("1.0"));
    EXPECT_EQ(fs::last_write_time(dir / "manifest.iniz"), manifestTime) << "not rebuilt";
    EXPECT_EQ(ReadFile(dir / "manifest.iniz"), manifestBytes);
}

TEST_F(ScanTest, FingerprintListsEveryManagedArchiveAndTheManifest) {
    InstallGame("1.0");
    // Lies in the install directory but is not a managed archive, so it must be absent from the
    // expected sections below.
    WriteFile(dir / "notes.txt", "not watched");
    Scan();
    std::vector<std::string> rels = ManagedRelPaths();
    // The manifest is watched like an archive, so a change to it also triggers a new analysis. It
    // is sorted in among the archives, as the fingerprint has it.
    rels.push_back("manifest.iniz");
    std::sort(rels.begin(), rels.end());
    std::string expected;
    for (const std::string& rel : rels) expected += StatSection(rel, dir / rel);
    EXPECT_EQ(ParseWithConfigparser(dir / ".ferry/lastscan.ini"), expected);
}

TEST_F(ScanTest, ChangesForceAnotherAnalysis) {
    InstallGame("1.0");
    Scan();
    ASSERT_TRUE(Analysed());

    // Touching a managed archive.
    std::string archive = dir / "glr_pak000.pk4";
    // Only the time changes, not the bytes, and it moves backwards. The check must therefore react
    // to a difference in either direction, not just to newer files.
    SetModificationTime(archive, fs::last_write_time(archive) - std::chrono::hours(1));
    Scan();
    EXPECT_TRUE(log.Contains("Perform scan because something changed since last run"));
    EXPECT_TRUE(Analysed());
    // Nothing was touched since the previous scan, so this one shows that an analysis also stores
    // a new fingerprint. Otherwise every later run would analyse again.
    Scan();
    EXPECT_FALSE(Analysed());

    // A new managed archive.
    WriteGame({FindPublishedVersion("1.2-beta").game.back()}, dir.path());
    Scan();
    EXPECT_TRUE(Analysed());
    // The added archive, the last one of 1.2-beta, contributes five files to the manifest.
    EXPECT_EQ(size_t(g_state->localManifest.size()), FileCount("1.0") + 5);

    // No stored fingerprint.
    fs::remove(dir / ".ferry/lastscan.ini");
    Scan();
    EXPECT_TRUE(log.Contains("Failed to read it, fallback to scanning"));
    EXPECT_TRUE(Analysed());

    // A damaged fingerprint.
    WriteFile(dir / ".ferry/lastscan.ini", "[Zip manifest.iniz]\nsize=1\nmodTime=2\n");
    // A record that exists but cannot be used is handled like a missing one: the same message and
    // a full analysis, not an error that stops the step.
    Scan();
    EXPECT_TRUE(log.Contains("Failed to read it, fallback to scanning"));
    EXPECT_TRUE(Analysed());

    // Asked for.
    Scan(true);
    // The comparison is made even when a scan is forced, and here it finds no change. The analysis
    // then runs only because of the flag.
    EXPECT_TRUE(log.Contains("Zips seem to have not changed since last time"));
    EXPECT_TRUE(log.Contains("Do scanning because forced by user"));
    EXPECT_TRUE(Analysed());
}

TEST_F(ScanTest, ArchivesOfTheLastInstallationAreManaged) {
    InstallGame("1.0");
    // The new name lacks the glr_ prefix and is not in fms/, so the rules no longer cover the
    // archive and the next scan leaves it out.
    fs::rename(dir / "glr_legacy.pk4", dir / "legacy.pk4");
    Scan();
    size_t without = size_t(g_state->localManifest.size());

    fs::create_directories(dir / ".ferry");
    // Names the renamed archive as part of the last installation, which makes it managed again
    // although the file itself has not changed since the scan above.
    WriteFile(dir / ".ferry/lastinstall.ini", "[Version]\nversion=1.0\n[Zip legacy.pk4]\n[UnpackedFile x.txt]\n");
    Scan();
    EXPECT_TRUE(log.Contains("Last install state read successfully"));
    EXPECT_EQ(g_state->lastInstall.GetVersion(), "1.0");
    EXPECT_EQ(g_state->lastInstall.GetOwnedZips(), std::vector<std::string>{"legacy.pk4"});
    EXPECT_TRUE(Analysed()) << "one more archive is watched";
    EXPECT_GT(size_t(g_state->localManifest.size()), without);

    // A damaged record is no record.
    WriteFile(dir / ".ferry/lastinstall.ini", "[Version]\nname=1.0\n");
    // The version key is missing from the record. The previous scan had loaded "1.0" into the
    // state, so the empty version checked below also shows that the old value is dropped.
    Scan();
    EXPECT_TRUE(log.Contains("Failed to read it: last install unknown"));
    EXPECT_EQ(g_state->lastInstall.GetVersion(), "");
}

// The temporary archives of earlier installer versions go; the verified downloads an interrupted
// run kept stay for the plan, and are no part of the installation's manifest.
TEST_F(ScanTest, LeftoversOfAnInterruptedUpdateAreCleanedFirst) {
    InstallGame("1.0");
    WriteFile(dir / "__download0__glr_pak000.pk4", "half a download");
    fs::create_directories(dir / ".ferry/downloads");
    // A complete copy of a real archive. If the scan took it for part of the installation, its
    // files would push the manifest above the count for 1.0.
    fs::copy_file(dir / "glr_pak000.pk4", dir / ".ferry/downloads/0_glr_pak000.pk4.kept");
    Scan();
    EXPECT_FALSE(fs::exists(dir / "__download0__glr_pak000.pk4"));
    EXPECT_TRUE(fs::exists(dir / ".ferry/downloads/0_glr_pak000.pk4.kept"));
    EXPECT_EQ(size_t(g_state->localManifest.size()), FileCount("1.0"));
}

TEST_F(ScanTest, DamagedManifestWithAnUnchangedFingerprintFailsUntilForced) {
    InstallGame("1.0");
    Scan();
    // Same size and time, other bytes: only the manifest's own digest can tell.
    std::string path = dir / "manifest.iniz";
    auto time = fs::last_write_time(path);
    std::string bytes = ReadFile(path);
    // Flips one bit of the middle byte, which keeps the length the same.
    bytes[bytes.size() / 2] ^= 0x20;
    WriteFile(path, bytes);
    // Writing the file gave it a new time. Putting the old one back makes the fingerprint match,
    // so the scan goes on to read the damaged manifest.
    SetModificationTime(path, time);

    // The step fails here and does not fall back to an analysis by itself. The forced scan below
    // rebuilds the manifest from the archives and so recovers.
    EXPECT_NE(ErrorOf([&] { Scan(); }), "<no error>");
    EXPECT_FALSE(Analysed());
    Scan(true);
    EXPECT_EQ(size_t(g_state->localManifest.size()), FileCount("1.0"));
}

TEST_F(ScanTest, ArchiveThatCannotBeModifiedStopsTheStep) {
    InstallGame("1.0");
    std::string path = dir / "glr_pak001.pk4";
    // Root may write anything, except to an immutable file.
    bool root = geteuid() == 0;
    // Stays 0 when the test does not run as root, so the skip below applies only when chattr was
    // tried and failed.
    int status = 0;
    if (root)
        RunCommand("chattr +i " + ShellQuote(path) + " 2>&1", &status);
    else
        fs::permissions(path, fs::perms::owner_read);
    if (status != 0)
        GTEST_SKIP() << "this file system cannot make a file immutable";
    // The error is stored first, so that the immutable flag can be cleared before anything is
    // checked. With the flag still set, the temporary directory could not be removed.
    std::string error = ErrorOf([&] { Scan(); });
    if (root)
        RunCommand("chattr -i " + ShellQuote(path));
    EXPECT_EQ(error, "File " + path +
                         " cannot be modified.\n"
                         "Please make sure no Gloamreach-related programs are running and try again.");
    EXPECT_TRUE(Analysed()) << "the manifest is built before the check";
}

class RecordingProgress : public Ferry::ProgressIndicator {
public:
    int Update(double globalRatio, std::string globalComment, double, std::string) override {
        // The window's indicator may only be driven from the thread that runs the step.
        if (std::this_thread::get_id() != caller)
            fromOtherThreads = true;
        reports.push_back({globalRatio, globalComment});
        return 0;
    }
    std::vector<std::pair<double, std::string>> reports;
    // Taken when the object is created, so a test must create it on the same thread that then runs
    // the step.
    std::thread::id caller = std::this_thread::get_id();
    bool fromOtherThreads = false;
};

TEST_F(ScanTest, ProgressIsReported) {
    OfficialServer server;
    RecordingProgress configProgress;
    Actions::ReadConfigFile(true, &configProgress);
    EXPECT_FALSE(configProgress.reports.empty()) << "the download reports";

    InstallGame("1.0");
    RecordingProgress progress;
    Scan(false, &progress);
    ASSERT_FALSE(progress.reports.empty());
    // The last report has to be the finished state, a ratio of exactly 1.0, so the indicator does
    // not stop short of the end.
    EXPECT_EQ(progress.reports.back(), std::make_pair(1.0, std::string("Analysing done")));
    // The analysis uses several threads, yet its progress has to reach the indicator through the
    // calling thread only.
    EXPECT_FALSE(progress.fromOtherThreads);
    EXPECT_TRUE(log.Contains(" in " + std::to_string(Ferry::ResolveThreadsCount(0)) + " threads")) << "every core";
}

// ---- Stored records, read back independently ----

TEST_F(InstallDirTest, InstallRecordFileHasTheStatedSections) {
    // The version text holds spaces, an ampersand, a colon and slashes, to show that such a value
    // passes through the ini format unchanged.
    InstallState record("1.1 & http://example.org/m.iniz", {"glr_a.pk4", "fms/greyfen/b.pk4"},
                        {"gloamreach.x64", "shared_readme.txt"});
    fs::create_directories(dir / ".ferry");
    // The relative path and the one under dir below mean the same file, because the install
    // directory is the working directory during the test.
    Ferry::WriteIniFile(".ferry/lastinstall.ini", record.WriteToIni());
    EXPECT_EQ(ParseWithConfigparser(dir / ".ferry/lastinstall.ini"),
              "[Version]\nversion=1.1 & http://example.org/m.iniz\n"
              "[Zip glr_a.pk4]\n[Zip fms/greyfen/b.pk4]\n"
              "[UnpackedFile gloamreach.x64]\n[UnpackedFile shared_readme.txt]\n");

    // The file was first checked by an independent parser. Reading it with the installer's own
    // code then shows that writer and reader agree on all three parts.
    Actions::ReadLastInstallInfo();
    EXPECT_EQ(g_state->lastInstall.GetVersion(), record.GetVersion());
    EXPECT_EQ(g_state->lastInstall.GetOwnedZips(), record.GetOwnedZips());
    EXPECT_EQ(g_state->lastInstall.GetOwnedUnpackedFiles(), record.GetOwnedUnpackedFiles());
}

TEST_F(InstallDirTest, MissingFileInTheFingerprintMeansChanged) {
    WriteFile(dir / "glr_a.pk4", "a");
    std::vector<std::string> paths = {dir / "glr_a.pk4"};
    fs::create_directories(dir / ".ferry");
    // Takes the fingerprint of the one existing file, so the first comparison has an exact match
    // and returns false.
    Ferry::WriteIniFile(".ferry/lastscan.ini", ScanState::ScanZipSet(paths, dir.path()).WriteToIni());
    EXPECT_FALSE(Actions::IfChangedSinceLastScan(dir.path(), paths));
    paths.push_back(dir / "glr_gone.pk4");
    // The second path was never created. The function has to answer that something changed, which
    // leads to a new analysis, and must not let the failed lookup escape as an error.
    EXPECT_TRUE(Actions::IfChangedSinceLastScan(dir.path(), paths));
    EXPECT_TRUE(log.Contains("Failed to read it, fallback to scanning"));
}

}  // namespace
