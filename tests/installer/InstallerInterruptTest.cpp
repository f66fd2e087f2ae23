// The unattended installer killed with SIGKILL at random moments of an update's download, repack
// and finalization, then started again: the second run must install the target version, and the
// state it leaves (manifest.iniz, .ferry/lastscan.ini, .ferry/lastinstall.ini) must describe the
// archives on disk. While killed, no archive under a final name may be broken and nothing may
// appear outside the install directory. The second run fetches nothing that the killed run had
// verified and kept.
//
// With a working strace the moment is the entry of the N-th call of one file-changing or
// receiving syscall after the installation began (reproducible from the seed); without it, a
// random fraction of an uninterrupted run's time. GLR_INTERRUPT_TRIALS (default 8) and
// GLR_INTERRUPT_SEED choose the loop's length and seed; GLR_INTERRUPT_BY_TIME=1 kills by time
// even where strace works. scripts/interrupt_installer.sh runs the long loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ferry/base/Ini.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/manifest/Manifest.h"
#include "state/StoredState.h"
#include "support/GameFixtures.h"
#include "support/OfficialServer.h"
#include "support/ResumeChecks.h"
#include "support/TestSupport.h"
#include "support/Tracing.h"
#include "support/UnattendedInstaller.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

const std::vector<std::string> KILL_SYSCALLS = {"recvfrom", "write",  "pwrite64", "copy_file_range",
                                                "rename",   "unlink", "fsync"};
const char* const INSTALL_BEGINS = "Starting installation: download";

struct Direction {
    std::string from, to, args;
};

// How far the killed run got, by the last step its log shows.
std::string StageReached(const std::string& log) {
    const std::pair<const char*, const char*> stages[] = {
        {"Closing installer after successful install", "finished"},
        {"Saving resulting manifest", "finalize"},
        {"Starting installation: repack", "repack"},
        {INSTALL_BEGINS, "download"},
    };
    for (const auto& [marker, stage] : stages)
        if (log.find(marker) != std::string::npos)
            return stage;
    return "before install";
}

// "zip||file byterange contents compressed" for every record, sorted.
std::string Describe(const Ferry::Manifest& manifest) {
    std::vector<std::string> lines;
    for (int i = 0; i < manifest.size(); i++) {
        const Ferry::FileMetainfo& f = manifest[i];
        lines.push_back(f.zipPath->rel + "||" + f.filename + " " + std::to_string(f.byterange[0]) + "-" +
                        std::to_string(f.byterange[1]) + " " + f.contentsHash.Hex() + " " + f.compressedHash.Hex());
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::vector<std::string> ArchivesOf(const GameVersion& game) {
    std::vector<std::string> rels;
    for (const GameZip& zip : game) rels.push_back(zip.rel);
    std::sort(rels.begin(), rels.end());
    return rels;
}

// Archives under final names that unzip finds broken, with its complaint.
std::string BrokenFinalArchives(const std::string& root) {
    std::string broken;
    for (const std::string& rel : ListFilesBelow(root)) {
        std::string name = fs::path(rel).filename().string();
        bool archive = name.size() > 4 &&
                       (name.compare(name.size() - 4, 4, ".pk4") == 0 || name.compare(name.size() - 4, 4, ".zip") == 0);
        if (!archive || name.find("__") != std::string::npos)
            continue;
        int status = -1;
        std::string out = RunCommand("unzip -tqq " + ShellQuote(root + "/" + rel) + " 2>&1", &status);
        if (status != 0)
            broken += rel + ": " + out;
    }
    return broken;
}

class InstallerInterruptionLoopback : public ::testing::Test {
protected:
    // An installation of `version` made by the installer itself, to be copied for each trial.
    const std::string& Installed(const std::string& version) {
        auto found = _templates.find(version);
        if (found != _templates.end())
            return found->second;
        std::string dir = _templateRoot / version;
        UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, dir);
        EXPECT_EQ(installer.Run("--version " + version), 0) << installer.Log();
        installer.RemoveLogs();
        return _templates[version] = dir;
    }
    // A copy that keeps modification times, so that the copy's lastscan.ini still holds.
    void CopyInstallation(const std::string& from, const std::string& to) {
        int status = -1;
        std::string out = RunCommand("cp -a " + ShellQuote(from) + " " + ShellQuote(to) + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
    }

    // Calls of each kill syscall by the installer's main process in one uninterrupted run, and
    // how many of them came before the installation began.
    void CountSyscalls(const Direction& d, std::map<std::string, int>& total, std::map<std::string, int>& before) {
        ScopedTempDir work;
        std::string game = work / "game";
        CopyInstallation(Installed(d.from), game);
        UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, game);
        const std::string set = TraceSet(KILL_SYSCALLS);
        std::string trace = work / "trace";
        int code =
            installer.Run(d.args, NO_LEAK_CHECK, "strace -f -qq -s 64 -o " + ShellQuote(trace) + " -e trace=" + set);
        ASSERT_EQ(code, 0) << installer.Log();
        TracedCalls counted = CountTracedCalls(ReadFile(trace), true, INSTALL_BEGINS);
        total = counted.total;
        before = counted.beforeMarker;
        ASSERT_TRUE(counted.markerSeen) << "the trace never shows the installation begin";
    }
    double TimeOfOneRun(const Direction& d) {
        ScopedTempDir work;
        CopyInstallation(Installed(d.from), work / "game");
        UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, work / "game");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(installer.Run(d.args), 0) << installer.Log();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // The state files describe exactly what lies on disk after a successful run to `version`.
    void ExpectConsistentState(const std::string& root, const std::string& version) {
        const GameVersion& game = FindPublishedVersion(version).game;
        InstallState install =
            InstallState::ReadFromIni(Ferry::ReadIniFile((root + "/.ferry/lastinstall.ini").c_str()));
        EXPECT_EQ(install.GetVersion(), version);
        EXPECT_EQ(install.GetOwnedZips(), ArchivesOf(game));

        std::vector<std::string> watched;
        for (const std::string& rel : ArchivesOf(game)) watched.push_back(root + "/" + rel);
        watched.push_back(root + "/manifest.iniz");
        ScanState stored = ScanState::ReadFromIni(Ferry::ReadIniFile((root + "/.ferry/lastscan.ini").c_str()));
        EXPECT_TRUE(ScanState::ScanZipSet(watched, root).NotChangedSince(stored)) << "lastscan.ini is stale";

        Ferry::Manifest recorded, analysed;
        recorded.ReadFromIni(Ferry::ReadIniFile((root + "/manifest.iniz").c_str()), root);
        for (const std::string& rel : ArchivesOf(game)) analysed.AppendLocalZip(root + "/" + rel, root, "game");
        EXPECT_EQ(Describe(recorded), Describe(analysed)) << "manifest.iniz does not describe the archives";
    }

    OfficialServer server{OfficialServer::ForLoopbackInstaller()};

private:
    ScopedTempDir _templateRoot;
    std::map<std::string, std::string> _templates;
};

TEST_F(InstallerInterruptionLoopback, EveryKilledRunEndsCorrectAfterTheNextStart) {
    const int trials = EnvNumber("GLR_INTERRUPT_TRIALS", 8);
    const unsigned seed = unsigned(EnvNumber("GLR_INTERRUPT_SEED", 20261221));
    const bool bySyscall = EnvNumber("GLR_INTERRUPT_BY_TIME", 0) == 0 && StraceWorks();
    std::mt19937 random(seed);
    const std::vector<Direction> directions = {{"1.0", "1.1", ""}, {"1.1", "1.0", "--version 1.0"}};
    // The configuration names a transfer copy of each target, which the runs fetch from.
    for (const Direction& d : directions) server.PublishTransferCopy(d.to);

    std::vector<std::map<std::string, int>> totals(directions.size()), befores(directions.size());
    std::vector<double> durations;
    for (size_t i = 0; i < directions.size(); i++) {
        if (bySyscall)
            CountSyscalls(directions[i], totals[i], befores[i]);
        else
            durations.push_back(TimeOfOneRun(directions[i]));
    }
    ASSERT_FALSE(HasFailure());

    const Ferry::Manifest records = server.PublishedRecords();
    std::map<std::string, int> stages, killedAt;
    int correct = 0, resumedTrials = 0, refetchedKept = 0;
    uint64_t keptTotal = 0, fetchedTotal = 0;
    for (int trial = 0; trial < trials; trial++) {
        const size_t which = size_t(trial) % directions.size();
        const Direction& d = directions[which];
        std::string moment, wrapper, environment;
        if (bySyscall) {
            std::vector<std::string> present;
            for (const std::string& name : KILL_SYSCALLS)
                if (totals[which][name] > befores[which][name])
                    present.push_back(name);
            ASSERT_FALSE(present.empty());
            std::string call = present[random() % present.size()];
            int span = totals[which][call] - befores[which][call];
            int n = befores[which][call] + 1 + int(random() % unsigned(span));
            moment = call + " #" + std::to_string(n);
            killedAt[call]++;
            environment = NO_LEAK_CHECK;
            wrapper = "strace -f -qq -o /dev/null -e trace=" + call + " -e inject=" + call +
                      ":signal=KILL:when=" + std::to_string(n);
        } else {
            double seconds = durations[which] * std::uniform_real_distribution<double>(0.3, 1.0)(random);
            char text[32];
            snprintf(text, sizeof(text), "%.3f", seconds);
            moment = std::string(text) + " s";
            wrapper = "timeout -s KILL " + std::string(text);
        }
        SCOPED_TRACE("trial " + std::to_string(trial) + ": " + d.from + " -> " + d.to + ", killed at " + moment);

        ScopedTempDir work;
        const std::string game = work / "game";
        CopyInstallation(Installed(d.from), game);
        fs::create_directories(work / "sentinel");
        UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, game);
        installer.Run(d.args, environment, wrapper);
        const std::string stage = StageReached(installer.Log());
        stages[stage]++;

        EXPECT_EQ(BrokenFinalArchives(game), "");
        EXPECT_EQ(ListFilesBelow(work / "sentinel"), std::vector<std::string>());
        std::vector<std::string> outside;
        for (const fs::directory_entry& entry : fs::directory_iterator(work.path()))
            outside.push_back(entry.path().filename().string());
        std::sort(outside.begin(), outside.end());
        EXPECT_EQ(outside, (std::vector<std::string>{"game", "sentinel"}));

        const std::set<std::string> kept = KeptDownloadHashes(game);
        const uint64_t keptBytes = KeptDownloadBytes(game);
        const std::vector<size_t> requestsBefore = server.RequestCounts();
        installer.RemoveLogs();
        int code = installer.Run(d.args);
        ASSERT_EQ(code, 0) << installer.Log();
        const std::vector<HttpRequestRecord> requests = server.RequestsSince(requestsBefore);
        const std::vector<FetchedFile> fetched = FilesRequested(requests, records);
        const std::vector<std::string> again = Refetched(fetched, kept);
        EXPECT_EQ(again, std::vector<std::string>()) << "fetched again though kept";
        refetchedKept += int(again.size());
        // Stopped while downloading, what was kept is needed still (past that, repacked archives
        // restored under their names may hold it already).
        if (keptBytes > 0 && stage == "download") {
            EXPECT_NE(installer.Log().find("Resuming: "), std::string::npos) << installer.Log();
        }
        if (installer.Log().find("Resuming: ") != std::string::npos)
            resumedTrials++;
        keptTotal += keptBytes;
        for (const FetchedFile& file : fetched) fetchedTotal += file.bytes;
        EXPECT_EQ(ListGameContents(game), ExpectedGameContents(FindPublishedVersion(d.to).game));
        EXPECT_EQ(ReservedLeftovers(game), std::vector<std::string>());
        ExpectConsistentState(game, d.to);
        if (!HasFailure())
            correct++;
        else
            break;  // the first failing trial tells the story; later ones would repeat it
    }

    std::string summary =
        InterruptionSummary("installer interruption", trials, correct, seed, bySyscall, killedAt, stages);
    summary += "; reruns resuming kept downloads: " + std::to_string(resumedTrials) + ", bytes kept " +
               std::to_string(keptTotal) + ", bytes the reruns fetched " + std::to_string(fetchedTotal) +
               ", files fetched again though kept " + std::to_string(refetchedKept);
    printf("%s\n", summary.c_str());
    RecordProperty("summary", summary);
    EXPECT_EQ(correct, trials);
}

}  // namespace
