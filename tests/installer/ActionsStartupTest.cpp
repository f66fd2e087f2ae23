// Install directory checks, the log file, restart in another directory and self-update.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <thread>

#include "actions/Actions.h"
#include "ferry/base/Hash.h"
#include "platform/ExecutablePath.h"
#include "platform/LogUtils.h"
#include "state/ServerRoot.h"
#include "support/HttpServers.h"
#include "support/InstallDirFixture.h"
#include "support/OfficialServer.h"
#include "support/SmallFilesystem.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// ---- CheckSpaceAndPermissions ----

TEST(CheckSpaceAndPermissions, TooLittleSpaceForAnything) {
    const uint64_t MB = 1 << 20;
    const std::string tooLittle =
        " MB of free space is available in installation directory.\n"
        "Installer surely won't work without at least 100 MB of free space!";
    const std::pair<uint64_t, std::string> cases[] = {
        {0, "Only 0" + tooLittle},
        {100 * MB - 1, "Only 99" + tooLittle},  // fractions of a unit are dropped
        {99 * MB, "Only 99" + tooLittle},
        // Less than a big game needs is for the plan's check to say, not this one.
        {100 * MB, "<no error>"},
        {uint64_t(1) << 50, "<no error>"},
    };
    ScopedTempDir dir;
    for (const auto& [available, error] : cases) {
        CapturingLogger log;
        EXPECT_EQ(ErrorOf([&, available = available] {
                      Actions::CheckSpaceAndPermissions(dir.path(), [&](const std::string&) { return available; });
                  }),
                  error)
            << available;
    }
}

// The warning once the version is known: what it needs, the download and the largest archive
// rebuilt, with a margin of 5% and 16 MiB; never a fixed amount.
TEST(CheckSpaceForPlan, ThresholdFollowsWhatTheVersionNeeds) {
    const uint64_t MB = 1 << 20;
    struct Case {
        uint64_t available, needed;
        bool warns;
    };
    const Case cases[] = {
        {111 * MB, 62 * MB, false},  // a small game on a nearly full disk
        {62 * MB, 62 * MB, true},
        // The margin's edge.
        {62 * MB + 62 * MB / 100 * 5 + 16 * MB - 1, 62 * MB, true},
        {62 * MB + 62 * MB / 100 * 5 + 16 * MB, 62 * MB, false},
        {66 * MB, 50 * MB, true},
        {70 * MB, 50 * MB, false},
        {1 * MB, 0, true},
        {17 * MB, 0, false},
        {uint64_t(5) << 30, uint64_t(10) << 30, true},
        {uint64_t(11) << 30, uint64_t(10) << 30, false},
    };
    for (const Case& c : cases) {
        const std::string warning = Actions::LowSpaceWarning(c.available, c.needed);
        EXPECT_EQ(!warning.empty(), c.warns) << c.available << " for " << c.needed << ": " << warning;
    }
    EXPECT_EQ(Actions::LowSpaceWarning(uint64_t(5) << 30, uint64_t(10) << 30),
              "Only 5.00 GB of free space is available in installation directory.\n"
              "This version needs about 10.52 GB while it is installed (the download and the largest archive "
              "rebuilt).\n"
              "Installation or update can fail due to lack of space.\n");
}

TEST(CheckSpaceAndPermissions, MissingDirectoryIsJudgedByItsNearestAncestor) {
    ScopedTempDir dir;
    CapturingLogger log;
    std::string asked;
    Actions::CheckSpaceAndPermissions(dir / "a/b/c", [&](const std::string& path) {
        asked = path;
        return uint64_t(1) << 40;
    });
    EXPECT_EQ(asked, dir.path());
    EXPECT_TRUE(log.Contains("Test writing file " + dir.path() + "/__permissions_test"));
    EXPECT_TRUE(log.Contains("Checking for free space at " + dir.path()));
    EXPECT_EQ(ListFilesBelow(dir.path()), std::vector<std::string>{}) << "the probe is gone, nothing was created";
    EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(CheckSpaceAndPermissions, TheRealFileSystemIsAskedByDefault) {
    ScopedTempDir dir;
    CapturingLogger log;
    // The shift turns bytes into whole megabytes, the unit of MIN_FREE_SPACE_MB, and drops the
    // fraction just as the check does.
    uint64_t available = fs::space(dir.path()).available >> 20;
    std::string error = ErrorOf([&] { Actions::CheckSpaceAndPermissions(dir.path()); });
    // The outcome depends on the machine that runs the test. With less space than the minimum an
    // error is legitimate, so nothing is asserted then.
    if (available >= Actions::MIN_FREE_SPACE_MB) {
        EXPECT_EQ(error, "<no error>");
    }
}

TEST(CheckSpaceAndPermissions, HardFailures) {
    ScopedTempDir dir;
    ScopedCwd cwd(dir.path());
    CapturingLogger log;
    auto plenty = [](const std::string&) { return uint64_t(1) << 40; };
    // A relative path whose ancestors do not exist walks up to an empty path.
    EXPECT_EQ(ErrorOf([&] { Actions::CheckSpaceAndPermissions("no/such/dir", plenty); }),
              "Invalid installation directory no/such/dir: no ancestor directory exists");
    // Nothing can be created in /proc, not even by root.
    EXPECT_EQ(ErrorOf([&] { Actions::CheckSpaceAndPermissions("/proc/no_such_game", plenty); }),
              "Cannot write anything in installation directory \"/proc/no_such_game\".\n"
              "Please choose a directory where files can be created without admin rights.\n"
              "A directory in your home folder, such as ~/Games/Gloamreach, is usually good.");
}

// ---- StartLogFile ----

TEST(StartLogFile, CreatesTheLogFileOnceAndKeepsUsingIt) {
    ScopedTempDir dir;
    ScopedCwd cwd(dir.path());
    Ferry::g_logger->infof("before the log file");
    Actions::StartLogFile();
    Ferry::g_logger->infof("first line");
    Actions::StartLogFile();
    Ferry::g_logger->infof("second line");

    std::vector<std::string> files = ListFilesBelow(dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GE(LogFileStamp(files[0]), 0) << files[0];
    std::string text = ReadFile(dir / files[0]);
    EXPECT_EQ(text.find("before the log file"), std::string::npos);
    std::string installLine = "Install directory: " + dir.path() + "\n";
    size_t first = text.find(installLine);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(installLine, first + 1), std::string::npos) << "logged again by the second call";
    const std::string hashLine = std::string("BLAKE2s: ") + Ferry::HashBackendName(Ferry::DefaultHashBackend());
    EXPECT_NE(text.find(hashLine, first), std::string::npos) << text;
    EXPECT_LT(text.find("first line"), text.find("second line"));
}

// ---- RestartWithInstallDir (up to the restart itself) ----

class Restart : public ::testing::Test {
protected:
    // The file name of this argument becomes the name of the copy, while the bytes to copy come
    // from GetExecutablePath, the binary that is really running. The directory /opt/elsewhere does
    // not have to exist.
    void SetUp() override { OsUtils::InitArgs("/opt/elsewhere/glr_installer"); }
    std::string Executable() const { return ReadFile(OsUtils::GetExecutablePath()); }

    CapturingLogger log;
    ScopedTempDir dir;
};

// PrepareRestartWithInstallDir stops short of the restart and returns the path of the copy to
// start. Here both levels, games and gloamreach, are missing and have to be created first.
TEST_F(Restart, CopiesTheInstallerIntoANewDirectory) {
    std::string target = dir / "games/gloamreach";
    EXPECT_EQ(Actions::PrepareRestartWithInstallDir(target), target + "/glr_installer");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole binaries.
    EXPECT_TRUE(ReadFile(target + "/glr_installer") == Executable());
    EXPECT_TRUE(log.Contains("Restarting GLR installer in directory: " + target));
    EXPECT_TRUE(log.Contains("Creating missing directories for restart"));
}

TEST_F(Restart, ReplacesAnOlderCopy) {
    // A file of the same name must be overwritten, not taken for an installer that is already in
    // place.
    WriteFile(dir / "glr_installer", "an old installer");
    EXPECT_EQ(Actions::PrepareRestartWithInstallDir(dir.path()), dir / "glr_installer");
    EXPECT_TRUE(ReadFile(dir / "glr_installer") == Executable());
    EXPECT_FALSE(log.Contains("Creating missing directories for restart"));
}

TEST_F(Restart, IntoItsOwnDirectoryCopiesNothing) {
    std::string exe = OsUtils::GetExecutablePath();
    // Passing the real path makes the copy's name equal to the running file's name, so source and
    // destination can coincide.
    OsUtils::InitArgs(exe);
    std::string ownDir = fs::path(exe).parent_path().string();
    // Another spelling of the same directory still names the same file.
    EXPECT_EQ(Actions::PrepareRestartWithInstallDir(ownDir + "/."), ownDir + "/./" + fs::path(exe).filename().string());
    // As strings the two paths differ by "/.", so plain text comparison would miss the match and
    // go on to copy the executable onto itself.
    EXPECT_TRUE(log.Contains("Old and new paths are equivalent: \"" + exe + "\""));
    EXPECT_FALSE(log.Contains("Copying updater"));
}

TEST_F(Restart, DirectoryThatCannotBeMadeFails) {
    // A regular file stands where a parent directory would be needed, so creating the directory
    // fails whatever rights the test runs with.
    WriteFile(dir / "file", "x");
    EXPECT_EQ(ErrorOf([&] { Actions::PrepareRestartWithInstallDir(dir / "file/sub"); }),
              "Failed to create missing directories for restart");
}

// ---- NeedsSelfUpdate / DoSelfUpdate ----

// Removes what a self-update leaves beside the test executable.
class SelfUpdateFiles {
public:
    // Being a destructor, this also runs when an ASSERT leaves the test early. The error_code
    // overloads keep it from throwing and let it pass over files that are not there.
    ~SelfUpdateFiles() {
        std::error_code ignored;
        fs::remove(Actions::SelfUpdateTemporaryZip(), ignored);
        fs::remove(Actions::SelfUpdateTemporaryExecutable(), ignored);
    }
};

class SelfUpdate : public ::testing::Test {
protected:
    void SetUp() override { OsUtils::InitArgs("/opt/elsewhere/glr_installer"); }

    OfficialServer server;
    CapturingLogger log;
};

TEST_F(SelfUpdate, UrlsComeFromTheServerRootAndTheExecutableName) {
    EXPECT_EQ(Actions::SelfUpdateUrl(), server.RootUrl() + "ferry/glr_installer.zip");
    EXPECT_EQ(Actions::ConfigFileUrl(), server.RootUrl() + "ferry/glr_installer.ini");
    std::string exe = OsUtils::GetExecutablePath();
    // Both temporary names extend the real executable's full path, not the argument given in
    // SetUp. They therefore lie in the executable's own directory, where the restart script can
    // move the new build into place by a rename.
    EXPECT_EQ(Actions::SelfUpdateTemporaryZip(), exe + ".__temp__.zip");
    EXPECT_EQ(Actions::SelfUpdateTemporaryExecutable(), exe + ".__temp__");
}

TEST_F(SelfUpdate, SameBuildOnTheServerDownloadsNothingMore) {
    // Publishing the running binary's own bytes makes the published digest equal to the local one.
    server.PublishInstaller("glr_installer", ReadFile(OsUtils::GetExecutablePath()));
    EXPECT_FALSE(Actions::NeedsSelfUpdate(nullptr));
    EXPECT_TRUE(log.Contains("Hashes match, update not needed"));
    auto requests = server.Official().Requests(1);
    ASSERT_EQ(requests.size(), 1u) << "only the digest is fetched";
    EXPECT_EQ(requests[0].path, "/ferry/glr_installer.zip");
    // Bytes 0 to 127 are the first 128 bytes. The archive's hash entry stands at its start, so
    // this piece is enough to learn the digest without the payload.
    EXPECT_EQ(requests[0].range, "bytes=0-127");
    EXPECT_EQ(requests[0].userAgent, "glr_installer/1.10");
    EXPECT_FALSE(fs::exists(Actions::SelfUpdateTemporaryExecutable()));
}

TEST_F(SelfUpdate, MissingUpdateArchiveFails) {
    // Nothing has been published, so the request for the archive fails. The message has to name
    // the URL, since that is what a user can report.
    std::string error = ErrorOf([&] { Actions::NeedsSelfUpdate(nullptr); });
    EXPECT_NE(error, "<no error>");
    EXPECT_NE(error.find(server.RootUrl() + "ferry/glr_installer.zip"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(Actions::SelfUpdateTemporaryExecutable()));
}

// The only test that writes beside the executable, so parallel tests never share those files.
TEST_F(SelfUpdate, OtherBuildIsDownloadedVerifiedAndUnpacked) {
    SelfUpdateFiles cleanup;
    const std::string served = "#!/bin/sh\necho the served build\n" + std::string(50000, 'x');
    server.PublishInstaller("glr_installer", served);
    // The result is true once the archive has been fetched, verified and unpacked. What remains is
    // the temporary executable; the zip is removed after unpacking.
    EXPECT_TRUE(Actions::NeedsSelfUpdate(nullptr));
    EXPECT_TRUE(ReadFile(Actions::SelfUpdateTemporaryExecutable()) == served);
    EXPECT_FALSE(fs::exists(Actions::SelfUpdateTemporaryZip()));
    EXPECT_TRUE(
        log.Contains("Downloading installer executable from " + server.RootUrl() + "ferry/glr_installer.zip..."));
    for (const HttpRequestRecord& request : server.Official().Requests(2))
        EXPECT_EQ(request.userAgent, "glr_installer/1.10");

    // A second run overwrites what the first one left.
    const std::string newer = "#!/bin/sh\necho an even newer build\n";
    server.PublishInstaller("glr_installer", newer);
    EXPECT_TRUE(Actions::NeedsSelfUpdate(nullptr));
    EXPECT_TRUE(ReadFile(Actions::SelfUpdateTemporaryExecutable()) == newer);

    // An archive whose payload does not match its digest never reaches the temporary executable.
    std::string zipPath = server.OfficialDir() + "/ferry/glr_installer.zip";
    server.PublishInstaller("glr_installer", served);
    std::string zip = ReadFile(zipPath);
    // These four bytes open each local file header in a zip. Searching from offset 4 skips the
    // header at offset 0, so the hit is the second entry, the payload.
    size_t payloadHeader = zip.find("PK\x03\x04", 4);  // the hash entry comes first
    ASSERT_NE(payloadHeader, std::string::npos);
    // A local header has 30 fixed bytes, with the name length at offset 26 and the extra length at
    // 28, both little-endian. The uint8_t casts stop bytes above 127 from turning negative.
    size_t nameLength = uint8_t(zip[payloadHeader + 26]) | uint8_t(zip[payloadHeader + 27]) << 8;
    size_t extraLength = uint8_t(zip[payloadHeader + 28]) | uint8_t(zip[payloadHeader + 29]) << 8;
    // Flips one bit in the payload's fourth byte. With a name of 13 characters and no extra field,
    // that is header + 46. The headers and the stored digest stay as they were, so the download
    // goes ahead and the damage shows up when the contents are verified.
    zip[payloadHeader + 30 + nameLength + extraLength + 3] ^= 0x10;
    WriteFile(zipPath, zip);
    EXPECT_NE(ErrorOf([&] { Actions::NeedsSelfUpdate(nullptr); }), "<no error>");
    // A failed self-update leaves nothing, not even what an earlier one left.
    EXPECT_FALSE(fs::exists(Actions::SelfUpdateTemporaryExecutable()));
    EXPECT_FALSE(fs::exists(Actions::SelfUpdateTemporaryZip()));
}

// A self-update archive without end is refused at its limit while it is written to disk: the
// process's memory stays far below the limit, and nothing of the download is left.
TEST_F(SelfUpdate, EndlessArchiveIsRefusedAtItsLimitWithBoundedMemory) {
    SelfUpdateFiles cleanup;
    server.PublishInstaller("glr_installer", "#!/bin/sh\necho the served build\n");
    FaultServer faults(server.OfficialDir());
    SetServerRootUrl(faults.Url("endless200", ""));
    ScopedTempDir report;
    const pid_t child = fork();
    if (child == 0) {
        std::string error = ErrorOf([] { Actions::NeedsSelfUpdate(nullptr); });
        WriteFile(report / "error", error);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    struct rusage usage {};
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    SetServerRootUrl(server.RootUrl());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(report / "error"), "Response from URL " + faults.Url("endless200", "ferry/glr_installer.zip") +
                                              " exceeds 268435456 bytes, more than the request can use");
    if (PEAK_MEMORY_MEANINGFUL) {
        EXPECT_LT(usage.ru_maxrss, 200 * 1024) << "peak resident memory in KiB";
    }
    EXPECT_FALSE(fs::exists(Actions::SelfUpdateTemporaryZip()));
    EXPECT_FALSE(fs::exists(Actions::SelfUpdateTemporaryZip() + ".tmp"));
    EXPECT_FALSE(fs::exists(Actions::SelfUpdateTemporaryExecutable()));
}

// A second download of the installer is saved as "glr_installer (1)": it still asks for the
// build the server publishes, and unpacks its payload.
TEST_F(SelfUpdate, RenamedInstallerAsksForTheCanonicalName) {
    // The argument's file name carries the " (1)", yet the URL must not, because the server
    // publishes the archive under one name.
    OsUtils::InitArgs("/opt/elsewhere/glr_installer (1)");
    EXPECT_EQ(Actions::SelfUpdateUrl(), server.RootUrl() + "ferry/glr_installer.zip");
}

// What an interrupted self-update left beside the installer goes at the next start; a link
// under such a name is not the installer's and stays.
TEST_F(SelfUpdate, LeftoversOfAnEarlierRunAreRemoved) {
    SelfUpdateFiles cleanup;
    WriteFile(Actions::SelfUpdateTemporaryZip(), "left by a run that died");
    // A download cut short leaves this third name, so the removal has to cover it besides the two
    // temporary files.
    WriteFile(Actions::SelfUpdateTemporaryZip() + ".tmp", "half a download");
    fs::create_symlink("/dev/null", Actions::SelfUpdateTemporaryExecutable());
    Actions::RemoveSelfUpdateLeftovers();
    EXPECT_FALSE(fs::exists(Actions::SelfUpdateTemporaryZip()));
    EXPECT_FALSE(fs::exists(Actions::SelfUpdateTemporaryZip() + ".tmp"));
    // fs::exists would follow the link and report on /dev/null. is_symlink looks at the link
    // itself.
    EXPECT_TRUE(fs::is_symlink(Actions::SelfUpdateTemporaryExecutable()));
}

TEST_F(SelfUpdate, RestartScriptMovesTheNewBuildInPlaceAndStartsIt) {
    std::string exe = OsUtils::GetExecutablePath();
    // The order matters: the sleep gives the running installer time to end, mv replaces its file,
    // chmod makes the new file executable, and the last line starts it. The quotes keep a path
    // with spaces in one piece.
    EXPECT_EQ(Actions::SelfUpdateRestartScript(),
              "#!/bin/bash\n"
              "sleep 5s\n"
              "mv -f '" +
                  exe + ".__temp__' '" + exe +
                  "'\n"
                  "chmod +x '" +
                  exe +
                  "'\n"
                  "echo \"Executable has been updated.\"\n"
                  "echo \"Re-launching executable.\"\n"
                  "'" +
                  exe + "'");
}

// ---- The restarts themselves, watched from outside a probe process ----

// The restart script waits 5 s before it starts anything, so this polls generously.
bool WaitForFile(const std::string& path) {
    // The steady clock keeps the limit at 60 seconds even if the system time is changed meanwhile.
    // On a timeout the result is false, and callers then print the probe's output.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Output goes to a file: the restart script must not hold a pipe the test reads to its end.
int RunProbe(const std::string& probe, const std::string& args, const std::string& outputPath) {
    int status = 0;
    // The arguments go to the shell as they stand, so callers quote paths themselves. "2>&1" has
    // to follow the redirection, or error output would not reach the file.
    RunCommand(ShellQuote(probe) + " " + args + " > " + ShellQuote(outputPath) + " 2>&1", &status);
    return status;
}

// On a nearly full disk the unpacked build does not fit: the run says so and leaves neither the
// downloaded zip nor a partial executable.
TEST(RestartProcess, SelfUpdateOnAFullDiskFailsCleanly) {
    // Room for the probe however large a build makes it, and some; the filler takes the rest.
    SmallFilesystem disk(fs::file_size(RESTART_PROBE) + (8u << 20));
    SKIP_UNLESS_MOUNTED(disk);
    OfficialServer::Options options;
    options.pointInstaller = false;
    OfficialServer server(options);
    const std::string probe = disk / "glr_installer";
    fs::copy_file(RESTART_PROBE, probe);
    // Incompressible, so that the zip takes about as much room as the build it holds.
    std::string served = "#!/bin/sh\n";
    for (uint32_t i = 0; served.size() < (300u << 10); i++)
        served += std::string(reinterpret_cast<const char*>(Ferry::Hasher().Update(&i, sizeof(i)).Finalize().data), 32);
    server.PublishInstaller("glr_installer", served);
    ScopedTempDir out;
    disk.LeaveFree(400u << 10);
    EXPECT_EQ(RunProbe(probe, "selfupdate " + server.RootUrl(), out / "out.txt"), 1) << ReadFile(out / "out.txt");
    EXPECT_NE(
        ReadFile(out / "out.txt").find("error=Failed to write file " + probe + ".__temp__: No space left on device\n"),
        std::string::npos)
        << ReadFile(out / "out.txt");
    EXPECT_EQ(ListFilesBelow(disk.path()), (std::vector<std::string>{".filler", "glr_installer"}));
}

TEST(RestartProcess, RestartWithInstallDirStartsTheCopyInTheNewDirectory) {
    ScopedTempDir dir;
    std::string target = dir / "games/gloamreach";
    // The probe's exit status shows that the restart was launched. That the copy really ran is
    // shown later by the file it leaves in the target directory.
    ASSERT_EQ(RunProbe(RESTART_PROBE, "restart " + ShellQuote(target), dir / "out.txt"), 0)
        << ReadFile(dir / "out.txt");
    ASSERT_TRUE(WaitForFile(target + "/restarted.txt")) << ReadFile(dir / "out.txt");
    EXPECT_TRUE(ReadFile(target + "/restart_probe") == ReadFile(RESTART_PROBE));
}

TEST(RestartProcess, SelfUpdateReplacesTheExecutableAndStartsTheNewBuild) {
    OfficialServer::Options options;
    options.pointInstaller = false;  // the probe is told the root itself
    OfficialServer server(options);
    ScopedTempDir dir;
    std::string probe = dir / "restart_probe";
    // This test overwrites the executable it runs, so it works on a copy and leaves RESTART_PROBE
    // intact for other tests.
    fs::copy_file(RESTART_PROBE, probe);
    // The marker is written under another name and then renamed, so restarted.txt appears with its
    // full content. Written directly, it could be seen by WaitForFile while still empty.
    const std::string newBuild =
        "#!/bin/sh\n"
        "d=$(dirname \"$0\")\n"
        "echo updated > \"$d/marker.tmp\" && mv \"$d/marker.tmp\" \"$d/restarted.txt\"\n";
    // Published under the installer's own name, which a copy called otherwise still asks for.
    server.PublishInstaller("glr_installer", newBuild);

    ASSERT_EQ(RunProbe(probe, "selfupdate " + server.RootUrl(), dir / "out.txt"), 0) << ReadFile(dir / "out.txt");
    ASSERT_TRUE(WaitForFile(dir / "restarted.txt")) << ReadFile(dir / "out.txt");
    EXPECT_EQ(ReadFile(dir / "restarted.txt"), "updated\n");
    EXPECT_EQ(ReadFile(probe), newBuild);
    struct stat info;
    ASSERT_EQ(stat(probe.c_str(), &info), 0);
    // The new build must be executable by its owner, or the script could not have started it by
    // path.
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    EXPECT_FALSE(fs::exists(probe + ".__temp__"));
    EXPECT_FALSE(fs::exists(probe + ".__temp__.zip"));
}

}  // namespace
