// `ferry update` stopped by SIGINT, SIGTERM or SIGHUP while its server holds every answer after
// half of the bytes (the signal comes once the server holds, never after a guessed time): the
// run keeps what it verified, leaves the archives as they were, says what it kept and exits with
// 128 + the signal; a rerun fetches nothing it had verified, counted on the server's side. And a
// connection cut once mid-answer is asked again within the run, which then fetches only the rest.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "ferry/base/Logging.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/update/DownloadStore.h"
#include "ferry/update/UpdateTestHelpers.h"
#include "support/ResumeChecks.h"

using namespace testing_support;
using namespace update_test;

namespace {

struct Finished {
    int status = -1;  // as waitpid gives it
    std::string output;
};

// Runs `command` with its output in `outputPath`; once `when` holds, sends it `signal`.
Finished RunSignalledWhen(const std::string& command, const std::string& outputPath, int signal,
                          const std::function<bool()>& when) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", ("exec " + command + " >" + ShellQuote(outputPath) + " 2>&1").c_str(),
              (char*)nullptr);
        _exit(127);
    }
    Finished finished;
    bool sent = false;
    // The deadline only ends a run that broke: the signal comes as soon as the server holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (waitpid(pid, &finished.status, WNOHANG) == 0) {
        if (!sent) {
            const bool ready = when();
            if (ready || std::chrono::steady_clock::now() > deadline) {
                kill(pid, ready ? signal : SIGKILL);
                sent = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    finished.output = ReadFile(outputPath);
    return finished;
}

// Everything below `root` but the download store.
std::map<std::string, std::string> Archives(const std::string& root) {
    std::map<std::string, std::string> files = Snapshot(root);
    for (auto it = files.begin(); it != files.end();)
        it = it->first.rfind(".ferry/", 0) == 0 ? files.erase(it) : std::next(it);
    return files;
}

class UpdateSignals : public ::testing::Test {
protected:
    UpdateSignals() : game(ManyArchivesGame("pak", 12, 5, 100000)), old(ManyArchivesGame("old", 3, 2, 20000)) {
        WriteGame(game, served / "v1");
        Ferry::Manifest manifest = AnalyzeGame(served / "v1", game);
        Ferry::WriteIniFile((served / "v1/manifest.iniz").c_str(), manifest.WriteToIni());
        for (int i = 0; i < manifest.size(); i++) total += manifest[i].byterange[1] - manifest[i].byterange[0];
        for (const GameZip& zip : game)
            largestArchive = std::max<uint64_t>(largestArchive, ReadFile(served / ("v1/" + zip.rel)).size());
    }
    // The update of a root holding the old version, which it may replace, from `archivesBase`.
    std::string Command(const std::string& root, const std::string& archivesBase) const {
        return std::string(FERRY_TOOL_PATH) + " update " + ShellQuote(root) + " --target " +
               ShellQuote(nginx.Url("v1/manifest.iniz")) + " --provided " +
               ShellQuote(nginx.Url("v1/manifest.iniz") + "@" + archivesBase) + ManagedArgs(ZipsOf(old));
    }

    GameVersion game, old;
    ScopedTempDir served;
    NginxServer nginx{served.path()};
    uint64_t total = 0, largestArchive = 0;
};

TEST_F(UpdateSignals, ASignalStopsTheDownloadKeepingWhatWasVerified) {
    const struct {
        int signal;
        int exitCode;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        ScopedTempDir root, work;
        WriteGame(old, root.path());
        const std::map<std::string, std::string> before = Archives(root.path());
        FaultServer faults(served.path());
        const std::string holding = faults.Url("holdafter-" + std::to_string(total / 2) + "@archives", "v1");
        const Finished stopped =
            RunSignalledWhen(Command(root.path(), holding), work / "out", c.signal, [&] { return faults.Holding(); });
        ASSERT_TRUE(WIFEXITED(stopped.status)) << stopped.output;
        EXPECT_EQ(WEXITSTATUS(stopped.status), c.exitCode) << stopped.output;
        const uint64_t kept = KeptDownloadBytes(root.path());
        EXPECT_GE(kept, total * 40 / 100);
        EXPECT_NE(stopped.output.find(
                      Ferry::formatMessage("\nInterrupted: %.1f MB downloaded are kept\n", double(kept) * 1e-6)),
                  std::string::npos)
            << stopped.output;
        EXPECT_EQ(stopped.output.find("Update finished"), std::string::npos) << stopped.output;
        EXPECT_TRUE(Archives(root.path()) == before) << "the stopped run changed the archives";

        const uint64_t sentBefore = nginx.BodyBytesSent();
        int status = -1;
        const std::string out = RunCommand(Command(root.path(), nginx.Url("v1")) + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_NE(out.find("Resuming: "), std::string::npos) << out;
        const uint64_t fetched = nginx.BodyBytesSent() - sentBefore;
        printf("%s: kept %.1f %%, the rerun fetched %.1f %% of %llu bytes\n", strsignal(c.signal),
               100.0 * double(kept) / double(total), 100.0 * double(fetched) / double(total),
               (unsigned long long)total);
        EXPECT_LE(fetched, total - kept + 64 * 1024);
        EXPECT_EQ(ListGameContents(root.path()), ExpectedGameContents(game));
        EXPECT_EQ(TestArchivesWithUnzip(root.path()), "");
    }
}

// The connection breaks once, halfway: the same server is asked again after a pause, for what
// had not arrived, and the update succeeds. What the server sent beyond the game's bytes is at
// most the answers under way at the cut, of one archive each.
TEST_F(UpdateSignals, AConnectionCutOnceIsAskedAgainForTheRestOnly) {
    ScopedTempDir root;
    WriteGame(old, root.path());
    FaultServer faults(served.path());
    int status = -1;
    const std::string out = RunCommand(
        Command(root.path(), faults.Url("cutonce-" + std::to_string(total / 2) + "@archives", "v1")) + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
    size_t warnings = 0;
    for (size_t at = out.find("asking it again for what is missing"); at != std::string::npos;
         at = out.find("asking it again for what is missing", at + 1))
        warnings++;
    EXPECT_EQ(warnings, 1u) << out;
    const uint64_t sent = faults.BodyBytesSent();
    printf("sent %llu bytes for %llu bytes of files (%.1f %%)\n", (unsigned long long)sent, (unsigned long long)total,
           100.0 * double(sent) / double(total));
    EXPECT_GE(sent, total);
    EXPECT_LE(sent, total + 2 * largestArchive + 64 * 1024);
    EXPECT_EQ(ListGameContents(root.path()), ExpectedGameContents(game));
    EXPECT_EQ(TestArchivesWithUnzip(root.path()), "");
}

}  // namespace
