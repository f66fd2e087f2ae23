// `ferry update` stopped about halfway through its download, then run again: the second run takes
// what the first one verified and fetches only the rest, counted on the server's side, and the
// result is exactly the target by an independent reading. Stops: SIGKILL, a server that breaks
// the connection, and a mirror whose bytes turn wrong between the runs (whose data is never kept).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ferry/manifest/IniZipped.h"
#include "ferry/update/DownloadStore.h"
#include "ferry/update/UpdateTestHelpers.h"
#include "support/ResumeChecks.h"

using namespace testing_support;
using namespace update_test;

namespace {

// Slow enough to stop the download halfway, fast enough for a test: about 3 s for the game.
constexpr int RATE_LIMIT = 10 << 20;

uint64_t RemoteBytes(const Ferry::Manifest& manifest) {
    uint64_t total = 0;
    for (int i = 0; i < manifest.size(); i++) total += manifest[i].byterange[1] - manifest[i].byterange[0];
    return total;
}

// Starts a command; kills it with SIGKILL once `stopWhen` holds (or it ends). True when killed.
bool KillWhen(const std::string& command, const std::function<bool()>& stopWhen) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", ("exec " + command + " >/dev/null 2>&1").c_str(), (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (stopWhen()) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

class UpdateResume : public ::testing::Test {
protected:
    UpdateResume() : UpdateResume(ManyArchivesGame("pak", 40, 5, 150000)) {}
    explicit UpdateResume(GameVersion version) : game(std::move(version)), nginx(served.path(), LimitedRate()) {
        WriteGame(game, served / "v1");
        Ferry::Manifest manifest = AnalyzeGame(served / "v1", game);
        Ferry::WriteIniFile((served / "v1/manifest.iniz").c_str(), manifest.WriteToIni());
        total = RemoteBytes(manifest);
        for (int i = 0; i < manifest.size(); i++) published.insert(manifest[i].compressedHash.Hex());
    }
    static NginxServer::Options LimitedRate() {
        NginxServer::Options options;
        options.limitRate = RATE_LIMIT;
        return options;
    }
    std::string Command(const std::string& archivesBase) const {
        return std::string(FERRY_TOOL_PATH) + " update " + ShellQuote(root.path()) + " --target " +
               ShellQuote(nginx.Url("v1/manifest.iniz")) + " --provided " +
               ShellQuote(nginx.Url("v1/manifest.iniz") + "@" + archivesBase);
    }
    // Every file the store keeps is one the trusted manifest names.
    void ExpectOnlyPublishedDataKept() {
        std::vector<std::string> kept = Ferry::RecoverDownloadStore(root.path());
        Ferry::Manifest manifest = Ferry::AnalyzeKeptDownloads(root.path(), kept);
        for (int i = 0; i < manifest.size(); i++)
            EXPECT_TRUE(published.count(manifest[i].compressedHash.Hex())) << manifest[i].filename << " kept";
    }
    // The rerun on the sound server: its bytes on the wire, checked against the first run's.
    void ExpectRerunFetchesOnlyTheRest(uint64_t verifiedBefore) {
        SCOPED_TRACE("verified before the rerun: " + std::to_string(verifiedBefore) + " of " + std::to_string(total));
        EXPECT_GE(verifiedBefore, total * 45 / 100);
        const uint64_t sentBefore = nginx.BodyBytesSent();
        int status = -1;
        std::string out = RunCommand(Command(nginx.Url("v1")) + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_NE(out.find("Resuming: "), std::string::npos) << out;
        const uint64_t fetched = nginx.BodyBytesSent() - sentBefore;
        printf("rerun fetched %llu of %llu bytes (%.1f %%); the stopped run had verified %.1f %%\n",
               (unsigned long long)fetched, (unsigned long long)total, 100.0 * double(fetched) / double(total),
               100.0 * double(verifiedBefore) / double(total));
        EXPECT_LE(fetched, total * 55 / 100) << out;
        // Nothing verified is fetched again; the framing of the answers is all that may add up.
        EXPECT_LE(fetched, total - verifiedBefore + 64 * 1024) << out;
        EXPECT_EQ(ListGameContents(root.path()), ExpectedGameContents(game));
        EXPECT_EQ(TestArchivesWithUnzip(root.path()), "");
        EXPECT_FALSE(std::filesystem::exists(root / Ferry::DOWNLOAD_STORE_DIR));
    }

    GameVersion game;
    ScopedTempDir served, root;
    NginxServer nginx;
    uint64_t total = 0;
    std::set<std::string> published;
};

TEST_F(UpdateResume, KilledHalfwayTheRerunFetchesOnlyTheRest) {
    // The server holds every answer after half of the bytes, so the run cannot end before the
    // kill, which waits until the update has kept what it received.
    FaultServer faults(served.path());
    const std::string holding = faults.Url("holdafter-" + std::to_string(total / 2) + "@archives", "v1");
    ASSERT_TRUE(KillWhen(Command(holding),
                         [&] { return faults.Holding() && KeptDownloadBytes(root.path()) >= total * 45 / 100; }));
    const uint64_t verified = KeptDownloadBytes(root.path());
    EXPECT_EQ(TestArchivesWithUnzip(root.path()), "");  // no archive under a final name yet
    ExpectRerunFetchesOnlyTheRest(verified);
}

// Archives of several requests each: a stop in the middle of one keeps every file of it that
// arrived whole before the stop, not only those of the archives that were complete.
class UpdateResumeInLargeArchives : public UpdateResume {
protected:
    UpdateResumeInLargeArchives() : UpdateResume(ManyArchivesGame("big", 3, 70, 150000)) {}
};

TEST_F(UpdateResumeInLargeArchives, KilledInTheMiddleOfAnAnswerTheRerunFetchesOnlyTheRest) {
    // The server stops in the middle of an answer once half of the bytes went out, sending one
    // body at a time so that the answers before it are whole. The kill waits until the update has
    // kept what it received, or gives up: the files already received must not wait for the end
    // of their request or for a later flush to be kept.
    FaultServer faults(served.path());
    const std::string holding = faults.Url("holdat-" + std::to_string(total / 2) + "@archives", "v1");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    ASSERT_TRUE(KillWhen(Command(holding), [&] {
        return (faults.Holding() && KeptDownloadBytes(root.path()) >= total * 45 / 100) ||
               std::chrono::steady_clock::now() > deadline;
    }));
    const uint64_t verified = KeptDownloadBytes(root.path());
    ASSERT_GE(verified, total * 45 / 100) << "kept when the server held";
    ExpectRerunFetchesOnlyTheRest(verified);
}

TEST_F(UpdateResume, AServerBreakingTheConnectionHalfwayIsResumedElsewhere) {
    FaultServer faults(served.path());
    const std::string breaking = faults.Url("cutoff-" + std::to_string(total / 2) + "@archives", "v1");
    int status = -1;
    std::string out = RunCommand(Command(breaking) + " 2>&1", &status);
    ASSERT_NE(status, 0) << out;
    EXPECT_NE(out.find("CURL error"), std::string::npos) << out;
    ExpectOnlyPublishedDataKept();
    uint64_t verified = 0;
    {
        Ferry::Manifest kept = Ferry::AnalyzeKeptDownloads(root.path(), Ferry::RecoverDownloadStore(root.path()));
        for (int i = 0; i < kept.size(); i++) verified += kept[i].byterange[1] - kept[i].byterange[0];
    }
    ExpectRerunFetchesOnlyTheRest(verified);
}

TEST_F(UpdateResume, AMirrorWhoseBytesTurnWrongIsReportedAndNothingOfItKept) {
    // The first run is stopped by a server that breaks the connection halfway, not by a kill
    // raced against the download: under load a kill may come only once everything arrived.
    FaultServer faults(served.path());
    int status = -1;
    std::string out =
        RunCommand(Command(faults.Url("cutoff-" + std::to_string(total / 2) + "@archives", "v1")) + " 2>&1", &status);
    ASSERT_NE(status, 0) << out;
    const uint64_t verified = KeptDownloadBytes(root.path());
    ASSERT_GT(verified, 0u);
    ASSERT_LT(verified, total);

    out = RunCommand(Command(faults.Url("wrongbytes@archives", "v1")) + " 2>&1", &status);
    ASSERT_NE(status, 0) << out;
    EXPECT_NE(out.find("Resuming: "), std::string::npos) << out;
    EXPECT_NE(out.find("after download is"), std::string::npos) << out;
    ExpectOnlyPublishedDataKept();
    ExpectRerunFetchesOnlyTheRest(verified);
}

}  // namespace
