// The unattended installer stopped about halfway through the download of a fresh install, then
// started again: the second run takes what the first one verified, fetches only the rest (counted
// by the servers) and installs exactly the version, by an independent reading. Stops: SIGKILL, a
// full disk, and a mirror whose bytes turn wrong. A mirror that breaks the connection halfway
// hands the rest to the next mirror within the same run.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ferry/base/Logging.h"
#include "ferry/manifest/Manifest.h"
#include "support/GameFixtures.h"
#include "support/HostileUpdateServer.h"
#include "support/OfficialServer.h"
#include "support/ResumeChecks.h"
#include "support/SmallFilesystem.h"
#include "support/TestSupport.h"
#include "support/UnattendedInstaller.h"

using namespace testing_support;

namespace {

const char* const VERSION = "1.1";

GameVersion LargeGame() {
    return ManyArchivesGame("glr_pak", 40, 5, 150000);
}

uint64_t ArchiveBytes(const GameVersion& game) {
    ScopedTempDir dir;
    WriteGame(game, dir.path());
    Ferry::Manifest manifest;
    for (const GameZip& zip : game) manifest.AppendLocalZip(dir / zip.rel, dir.path(), "");
    uint64_t total = 0;
    for (int i = 0; i < manifest.size(); i++) total += manifest[i].byterange[1] - manifest[i].byterange[0];
    return total;
}

// Body bytes the servers sent for archives.
uint64_t ArchiveBytesSent(OfficialServer& server) {
    std::vector<NginxServer*> servers = {&server.Official()};
    for (int i = 0; i < OfficialServer::MIRROR_COUNT; i++) servers.push_back(&server.Mirror(i));
    uint64_t total = 0;
    for (NginxServer* nginx : servers)
        for (const HttpRequestRecord& request : nginx->Requests())
            if (request.path.size() > 4 && request.path.compare(request.path.size() - 4, 4, ".pk4") == 0)
                total += request.bodyBytes;
    return total;
}

class InstallResumeLoopback : public ::testing::Test {
protected:
    InstallResumeLoopback() : InstallResumeLoopback(LargeGame()) {}
    explicit InstallResumeLoopback(GameVersion version) : game(std::move(version)), total(ArchiveBytes(game)) {}

    // The second start on sound servers: fetches only what the stopped one had not kept.
    void ExpectRerunFetchesOnlyTheRest(UnattendedInstaller& installer, OfficialServer& sound,
                                       const std::string& environment = "") {
        const uint64_t kept = KeptDownloadBytes(installer.GameDir());
        SCOPED_TRACE("kept before the rerun: " + std::to_string(kept) + " of " + std::to_string(total));
        EXPECT_GE(kept, total * 45 / 100);
        const uint64_t sentBefore = ArchiveBytesSent(sound);
        installer.RemoveLogs();
        ASSERT_EQ(installer.Run("--version " + std::string(VERSION), environment), 0) << installer.Log();
        const uint64_t fetched = ArchiveBytesSent(sound) - sentBefore;
        printf("rerun fetched %llu of %llu archive bytes (%.1f %%); kept %.1f %%\n", (unsigned long long)fetched,
               (unsigned long long)total, 100.0 * double(fetched) / double(total),
               100.0 * double(kept) / double(total));
        EXPECT_LE(fetched, total * 55 / 100);
        EXPECT_LE(fetched, total - kept + 64 * 1024);
        EXPECT_NE(installer.Log().find("Resuming: "), std::string::npos) << installer.Log();
        EXPECT_EQ(ListGameContents(installer.GameDir()), ExpectedGameContents(game));
        EXPECT_EQ(TestArchivesWithUnzip(installer.GameDir()), "");
        EXPECT_EQ(ReservedLeftovers(installer.GameDir()), std::vector<std::string>());
        EXPECT_FALSE(std::filesystem::exists(installer.GameDir() + "/.ferry/downloads"));
    }

    // Runs the installer against a mirror that holds every archive answer after half of the
    // bytes, kills it with SIGKILL once that half is kept, and mends the mirror; true when it was
    // killed. Held, the run cannot end before the kill.
    bool KillOnceHalfIsKept(UnattendedInstaller& installer, HostileUpdateServer& server) {
        server.PublishVersionEverywhere(VERSION, game);
        // Started in the background, its process id written down.
        const std::string pidFile = work / "pid";
        std::thread run([&] {
            installer.Run("--version " + std::string(VERSION), "",
                          "sh -c " + ShellQuote("echo $$ >" + ShellQuote(pidFile) + "; exec \"$@\"") + " sh");
        });
        bool killed = false;
        // The deadline (2 min) only ends a run that broke; the kill comes at once after the hold.
        for (int i = 0; i < 60000 && !killed; i++) {
            if (server.Faults().Holding() && KeptDownloadBytes(installer.GameDir()) >= total * 45 / 100) {
                const pid_t pid = pid_t(std::stol(ReadFile(pidFile)));
                killed = kill(pid, SIGKILL) == 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        run.join();
        server.HealMirror();
        return killed;
    }

    std::string HoldingHalfway() const { return "holdafter-" + std::to_string(total / 2) + "@.pk4"; }

    // Runs the installer against a mirror that holds every archive answer after half of the
    // bytes, sends it `signal` once the mirror holds, and mends the mirror; the installer's exit
    // code, -1 when it ended before the signal.
    int SignalOnceHeld(UnattendedInstaller& installer, HostileUpdateServer& server, int signal,
                       const std::string& environment) {
        server.PublishVersionEverywhere(VERSION, game);
        const std::string pidFile = work / "pid";
        std::filesystem::remove(pidFile);
        int code = -1;
        std::thread run([&] {
            code = installer.Run("--version " + std::string(VERSION), environment,
                                 "sh -c " + ShellQuote("echo $$ >" + ShellQuote(pidFile) + "; exec \"$@\"") + " sh");
        });
        bool sent = false;
        // The deadline (2 min) only ends a run that broke; the signal comes at once after the hold.
        for (int i = 0; i < 60000 && !sent; i++) {
            if (server.Faults().Holding() && std::filesystem::exists(pidFile))
                sent = kill(pid_t(std::stol(ReadFile(pidFile))), signal) == 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        run.join();
        server.HealMirror();
        return sent ? code : -1;
    }

    GameVersion game;
    uint64_t total;
    ScopedTempDir work;
};

TEST_F(InstallResumeLoopback, KilledHalfwayTheNextStartFetchesOnlyTheRest) {
    HostileUpdateServer server(HostileRole::Mirror, HoldingHalfway());
    UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, work / "game");
    ASSERT_TRUE(KillOnceHalfIsKept(installer, server));
    EXPECT_EQ(TestArchivesWithUnzip(installer.GameDir()), "");
    ExpectRerunFetchesOnlyTheRest(installer, server.Sound());
}

// Archives of several requests each, the mirror stopping in the middle of an answer: the files of
// the answers before, and those of this one that came whole, are kept at once.
class InstallResumeInLargeArchives : public InstallResumeLoopback {
protected:
    InstallResumeInLargeArchives() : InstallResumeLoopback(ManyArchivesGame("glr_big", 3, 70, 150000)) {}
};

TEST_F(InstallResumeInLargeArchives, KilledInTheMiddleOfAnAnswerTheNextStartFetchesOnlyTheRest) {
    HostileUpdateServer server(HostileRole::Mirror, "holdat-" + std::to_string(total / 2) + "@.pk4");
    UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, work / "game");
    ASSERT_TRUE(KillOnceHalfIsKept(installer, server));
    ExpectRerunFetchesOnlyTheRest(installer, server.Sound());
}

// What the breaking mirror delivered and was verified is kept; the next mirror sends the rest.
TEST_F(InstallResumeLoopback, AMirrorBreakingTheConnectionHalfwayHandsTheRestToTheNextMirror) {
    HostileUpdateServer server(HostileRole::Mirror, "cutoff-" + std::to_string(total / 2) + "@.pk4");
    server.PublishVersionEverywhere(VERSION, game);
    UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, work / "game");
    ASSERT_EQ(installer.Run("--version " + std::string(VERSION)), 0) << installer.Log();
    const std::string log = installer.Log();
    EXPECT_NE(log.find("/versions/1.1/ failed: Unexpected CURL error"), std::string::npos) << log;
    const uint64_t fetched = ArchiveBytesSent(server.Sound());
    printf("the next mirror sent %llu of %llu archive bytes (%.1f %%)\n", (unsigned long long)fetched,
           (unsigned long long)total, 100.0 * double(fetched) / double(total));
    EXPECT_LE(fetched, total * 55 / 100);
    EXPECT_EQ(ListGameContents(installer.GameDir()), ExpectedGameContents(game));
    EXPECT_EQ(TestArchivesWithUnzip(installer.GameDir()), "");
    EXPECT_EQ(ReservedLeftovers(installer.GameDir()), std::vector<std::string>());
}

// SIGINT, SIGTERM or SIGHUP during the download, with a window and without: the run keeps what it
// verified, leaves the archives as they were, says what it kept and exits with 128 + the signal;
// the next start fetches only the rest.
TEST_F(InstallResumeLoopback, ASignalStopsTheDownloadKeepingWhatWasVerified) {
    const struct {
        int signal;
        int exitCode;
        bool window;
    } cases[] = {{SIGINT, 130, false}, {SIGTERM, 143, false}, {SIGHUP, 129, false},
                 {SIGINT, 130, true},  {SIGTERM, 143, true},  {SIGHUP, 129, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.window ? ", with a window" : ", without a window"));
        ScopedTempDir dir;
        // An older copy of two of the archives, which the installation is to replace.
        const GameVersion older = ManyArchivesGame("glr_pak", 2, 3, 20000);
        WriteGame(older, dir / "game");
        HostileUpdateServer server(HostileRole::Mirror, HoldingHalfway());
        UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, dir / "game");
        const std::string environment = c.window ? "" : "DISPLAY=";
        EXPECT_EQ(SignalOnceHeld(installer, server, c.signal, environment), c.exitCode) << installer.Output();
        const uint64_t kept = KeptDownloadBytes(installer.GameDir());
        const std::string said =
            Ferry::formatMessage("Interrupted: %.1f MB downloaded are kept\n", double(kept) * 1e-6);
        EXPECT_NE(installer.Output().find(said), std::string::npos) << installer.Output();
        EXPECT_EQ(installer.Log().find("Closing installer after successful install"), std::string::npos);
        EXPECT_EQ(ListGameContents(installer.GameDir()), ExpectedGameContents(older));
        EXPECT_EQ(ReservedLeftovers(installer.GameDir()), std::vector<std::string>());
        ExpectRerunFetchesOnlyTheRest(installer, server.Sound(), environment);
    }
}

TEST_F(InstallResumeLoopback, AFullDiskHalfwayIsResumedOnceSpaceIsFreed) {
    SmallFilesystem disk((std::filesystem::file_size(GLR_LOOPBACK_INSTALLER_PATH) + total * 2 + (16u << 20)) /
                         SmallFilesystem::PAGE * SmallFilesystem::PAGE);
    SKIP_UNLESS_MOUNTED(disk);
    OfficialServer server{OfficialServer::ForLoopbackInstaller()};
    server.PublishVersion(VERSION, game);
    UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, disk / "game");
    // The small filesystem is really small, but the installer must not refuse it for that.
    const std::string plentyOfSpace = "LD_PRELOAD=" + ShellQuote(SMALL_DISK_PRELOAD) +
                                      " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\"" +
                                      " GLR_TEST_REPORTED_FREE_BYTES=" + std::to_string(64ull << 30);
    // Room for the manifests, the log and half the download.
    disk.LeaveFree(total / 2 + (1u << 20));
    EXPECT_EQ(installer.Run("--version " + std::string(VERSION), plentyOfSpace), 3) << installer.Log();
    EXPECT_NE(ShownError(installer.Log()).find("No space left on device"), std::string::npos) << installer.Log();
    EXPECT_EQ(TestArchivesWithUnzip(installer.GameDir()), "");
    disk.LeaveFree(0);
    ExpectRerunFetchesOnlyTheRest(installer, server, plentyOfSpace);
}

// The mirror turns wrong between the runs: the second start reuses what the first one verified,
// and of the wrong bytes nothing is used or kept (the run refuses them, or takes the files from
// another server); a third start on mended servers fetches none of the kept files again.
TEST_F(InstallResumeLoopback, AMirrorServingWrongBytesOnResumeHasNothingKept) {
    UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, work / "game");
    {
        HostileUpdateServer breaking(HostileRole::Mirror, HoldingHalfway());
        ASSERT_TRUE(KillOnceHalfIsKept(installer, breaking));
    }
    const std::set<std::string> keptFirst = KeptDownloadHashes(installer.GameDir());
    ASSERT_FALSE(keptFirst.empty());

    HostileUpdateServer wrong(HostileRole::Mirror, "wrongbytes@.pk4");
    wrong.PublishVersionEverywhere(VERSION, game);
    std::set<std::string> published;
    const Ferry::Manifest records = wrong.Sound().PublishedRecords();
    for (int i = 0; i < records.size(); i++) published.insert(records[i].compressedHash.Hex());
    installer.RemoveLogs();
    const int code = installer.Run("--version " + std::string(VERSION));
    const std::string log = installer.Log();
    EXPECT_NE(log.find("Resuming: "), std::string::npos) << log;
    if (code == 0) {
        EXPECT_EQ(ListGameContents(installer.GameDir()), ExpectedGameContents(game));
    } else {
        EXPECT_EQ(code, 3) << log;
        EXPECT_NE(ShownError(log).find("after download is"), std::string::npos) << log;
        for (const std::string& hash : KeptDownloadHashes(installer.GameDir()))
            EXPECT_TRUE(published.count(hash)) << "kept bytes no published file has: " << hash;
        const std::set<std::string> keptNow = KeptDownloadHashes(installer.GameDir());
        EXPECT_TRUE(std::includes(keptNow.begin(), keptNow.end(), keptFirst.begin(), keptFirst.end()))
            << "what the first run verified was lost";
        wrong.HealMirror();
        ExpectRerunFetchesOnlyTheRest(installer, wrong.Sound());
    }
    EXPECT_EQ(TestArchivesWithUnzip(installer.GameDir()), "");
}

}  // namespace
