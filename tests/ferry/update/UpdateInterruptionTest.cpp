// `ferry update` killed with SIGKILL at random moments of download, repack and rename; then
// `ferry clean` and the same update again must give the target version, and nothing but the
// managed archives, the reserved names, the download store and manifest.iniz may change on the
// way. The rerun fetches nothing that the killed run had verified and kept.
//
// With a working strace the moment is the entry of the N-th call of one file-changing syscall
// (reproducible from the seed); without it, a random fraction of an uninterrupted run's time.
// GLR_INTERRUPT_TRIALS (default 10) and GLR_INTERRUPT_SEED choose the loop's length and seed;
// GLR_INTERRUPT_BY_TIME=1 kills by time even where strace works.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Path.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StdString.h"
#include "ferry/manifest/TransferCopy.h"
#include "ferry/update/UpdateTestHelpers.h"
#include "support/ResumeChecks.h"
#include "support/Tracing.h"

using namespace testing_support;
using namespace update_test;

namespace {

// Syscalls that receive data, change files or report progress; killing on entry to one of them
// stops the update mid-download or exactly between two steps that change the disk.
const std::vector<std::string> KILL_SYSCALLS = {"recvfrom", "write",  "pwrite64", "copy_file_range",
                                                "rename",   "unlink", "fsync"};
const std::vector<std::string> RESERVED_PREFIXES = {"__download", "__repacked__", "__reduced__"};

const std::string TRACED = std::string(NO_LEAK_CHECK) + " strace -f -qq ";

bool InDownloadStore(const std::string& rel) {
    return rel.compare(0, 16, ".ferry/downloads") == 0;
}

bool IsReserved(const std::string& rel) {
    std::string name = Ferry::GetFilename(rel);
    for (const std::string& prefix : RESERVED_PREFIXES)
        if (stdext::starts_with(name, prefix))
            return true;
    return false;
}

// The stage the output shows the update to have reached when it was killed.
std::string StageReached(const std::string& output) {
    if (output.find("Update finished") != std::string::npos)
        return "finished";
    if (output.find("Downloaded ") != std::string::npos || output.find("Repacking ") != std::string::npos ||
        output.find("Renaming ") != std::string::npos)
        return "repack";
    if (output.find("Missing:") != std::string::npos)
        return "download";
    return "scan";
}

struct Direction {
    std::string from, to;
    GameVersion fromGame, toGame;
    std::string options;
};

class UpdateInterruption : public ::testing::Test {
protected:
    void SetUp() override {
        GameVersion v1 = SyntheticGame(1), v2 = SyntheticGame(2), s1 = StoredGame(1), s2 = StoredGame(2);
        mirror.Publish("v1", v1);
        mirror.Publish("v2", v2);
        mirror.Publish("s1", s1);
        mirror.Publish("s2", s2);
        // Every target has a transfer copy, as the installer's configuration names one; the
        // stored game takes most of its files from it, inflated as they arrive.
        for (const char* version : {"v1", "v2", "s2"})
            Ferry::MakeTransferCopy(mirror.served / version, mirror.served / (std::string(version) + "-copy"),
                                    TestExecutor(2));
        // Bitwise exact: other files come from the mirror and nothing is recompressed.
        directions = {{"v1", "v2", v1, v2, ""},
                      {"v2", "v1", v2, v1, ""},
                      {"v1", "v2", v1, v2, " --bitwise"},
                      {"s1", "s2", s1, s2, ""},
                      {"s1", "s2", s1, s2, " --bitwise"}};
        std::set<std::string> zips;
        for (const GameVersion* game : {&v1, &v2, &s1, &s2})
            for (const std::string& zip : ZipsOf(*game)) zips.insert(zip);
        allZips.assign(zips.begin(), zips.end());
    }
    // The published records of a version, at their URLs on the mirror, and those of its transfer
    // copy: a stored file from the copy under the hash of its stored bytes, which is what a
    // killed run keeps of it once inflated.
    Ferry::Manifest RemoteManifest(const std::string& version, const GameVersion& game) const {
        Ferry::Manifest manifest = AnalyzeGame(mirror.served / version, game);
        manifest.ReRoot(mirror.nginx.Url(version));
        Ferry::Manifest copy;
        copy.ReadFromIniFile((mirror.served / version + "-copy/manifest.iniz").c_str(),
                             mirror.nginx.Url(version + "-copy"));
        std::map<std::string, Ferry::HashDigest> stored;
        for (int i = 0; i < manifest.size(); i++)
            if (manifest[i].compressionMethod == 0)
                stored[manifest[i].contentsHash.Hex()] = manifest[i].compressedHash;
        for (int i = 0; i < copy.size(); i++) {
            auto found = stored.find(copy[i].contentsHash.Hex());
            if (found != stored.end())
                copy[i].compressedHash = found->second;
        }
        manifest.AppendManifest(std::move(copy));
        return manifest;
    }
    std::string UpdateCommand(const Direction& d, const std::string& root) const {
        return std::string(FERRY_TOOL_PATH) + " update " + ShellQuote(root) + " --target " +
               ShellQuote(mirror.ManifestUrl(d.to)) + " " + mirror.Provided(d.to) + " " +
               mirror.Provided(d.to + "-copy") + ManagedArgs(allZips) + d.options;
    }
    // Calls of each kill syscall by the update's main process in one uninterrupted run.
    std::map<std::string, int> CountSyscalls(const Direction& d) const {
        ScopedTempDir root, traces;
        InstallByHand(d.fromGame, root.path());
        const std::string set = TraceSet(KILL_SYSCALLS);
        int status = -1;
        std::string out = RunCommand(TRACED + "-o " + ShellQuote(traces / "trace") + " -e trace=" + set + " " +
                                         UpdateCommand(d, root.path()) + " 2>&1",
                                     &status);
        EXPECT_EQ(status, 0) << out;
        return CountTracedCalls(ReadFile(traces / "trace"), true).total;
    }
    double TimeOfOneRun(const Direction& d) const {
        ScopedTempDir root;
        InstallByHand(d.fromGame, root.path());
        auto start = std::chrono::steady_clock::now();
        int status = -1;
        RunCommand(UpdateCommand(d, root.path()) + " >/dev/null 2>&1", &status);
        EXPECT_EQ(status, 0);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    Mirror mirror;
    std::vector<Direction> directions;
    std::vector<std::string> allZips;
};

TEST_F(UpdateInterruption, EveryKilledUpdateEndsCorrectAfterCleanAndRerun) {
    const int trials = EnvNumber("GLR_INTERRUPT_TRIALS", 10);
    const unsigned seed = unsigned(EnvNumber("GLR_INTERRUPT_SEED", 20261221));
    const bool bySyscall = EnvNumber("GLR_INTERRUPT_BY_TIME", 0) == 0 && StraceWorks();
    std::mt19937 random(seed);

    std::vector<std::map<std::string, int>> counts;
    std::vector<double> durations;
    for (const Direction& d : directions) {
        if (bySyscall)
            counts.push_back(CountSyscalls(d));
        else
            durations.push_back(TimeOfOneRun(d));
    }

    std::map<std::string, int> stages, killedAt;
    int correct = 0, resumedTrials = 0;
    uint64_t keptTotal = 0, refetchedTotal = 0;
    int refetchedKept = 0;
    for (int trial = 0; trial < trials; trial++) {
        const size_t which = size_t(trial) % directions.size();
        const Direction& d = directions[which];
        std::string moment, killer;
        if (bySyscall) {
            std::vector<std::string> present;
            for (const std::string& name : KILL_SYSCALLS)
                if (counts[which][name] > 0)
                    present.push_back(name);
            ASSERT_FALSE(present.empty());
            std::string call = present[random() % present.size()];
            int n = 1 + int(random() % unsigned(counts[which][call]));
            moment = call + " #" + std::to_string(n);
            killedAt[call]++;
            killer = TRACED + "-o /dev/null -e trace=" + call + " -e inject=" + call +
                     ":signal=KILL:when=" + std::to_string(n) + " ";
        } else {
            double seconds = durations[which] * std::uniform_real_distribution<double>(0.0, 1.0)(random);
            char text[32];
            snprintf(text, sizeof(text), "%.3f", seconds);
            moment = std::string(text) + " s";
            killer = "timeout -s KILL " + std::string(text) + " ";
        }
        SCOPED_TRACE("trial " + std::to_string(trial) + ": " + d.from + " -> " + d.to + d.options + ", killed at " +
                     moment);

        ScopedTempDir root, logs;
        const std::string r = root.path();
        InstallByHand(d.fromGame, r);
        auto before = Snapshot(r);
        const std::set<std::string> managed(allZips.begin(), allZips.end());

        int status = -1;
        // Manifests downloaded by a killed run stay in its TMPDIR.
        RunCommand("TMPDIR=" + ShellQuote(logs.path()) + " " + killer + UpdateCommand(d, r) + " >" +
                       ShellQuote(logs / "out") + " 2>&1",
                   &status);
        const std::string stage = StageReached(ReadFile(logs / "out"));
        stages[stage]++;

        // Outside the managed archives and the reserved names nothing changed, and no archive
        // under a final name is broken.
        for (const auto& [rel, contents] : Snapshot(r)) {
            // A killed run cannot remove its lock file; the lock itself died with it.
            if (managed.count(rel) || IsReserved(rel) || InDownloadStore(rel) || rel == "manifest.iniz" ||
                rel == "manifest.iniz.__temp__" || rel == ".ferry/lock")
                continue;
            EXPECT_TRUE(before.count(rel) && before[rel] == contents) << rel << " changed";
        }
        for (const auto& [rel, contents] : before) {
            if (!managed.count(rel)) {
                EXPECT_TRUE(stdext::exists(r + "/" + rel)) << rel << " is gone";
            }
        }
        std::string broken;
        for (const std::string& rel : ListFilesBelow(r)) {
            if (IsReserved(rel) || !managed.count(rel))
                continue;
            int unzipStatus = -1;
            std::string out = RunCommand("unzip -tqq " + ShellQuote(r + "/" + rel) + " 2>&1", &unzipStatus);
            if (unzipStatus != 0)
                broken += rel + ": " + out;
        }
        EXPECT_EQ(broken, "");

        // Given the update's target and managed archives, as a player reruns what was stopped.
        ToolResult clean = RunFerry("clean " + ShellQuote(r) + " --target " + ShellQuote(mirror.ManifestUrl(d.to)) +
                                    ManagedArgs(allZips));
        EXPECT_EQ(clean.status, 0) << clean.output;
        for (const std::string& rel : ListFilesBelow(r)) EXPECT_FALSE(IsReserved(rel)) << rel << " left by clean";

        const std::set<std::string> kept = KeptDownloadHashes(r);
        const uint64_t keptBytes = KeptDownloadBytes(r);
        const size_t requestsBefore = mirror.nginx.Requests().size();
        status = -1;
        std::string rerun = RunCommand(UpdateCommand(d, r) + " 2>&1", &status);
        ASSERT_EQ(status, 0) << rerun;
        ExpectInstalled(r, d.toGame, true);
        std::vector<HttpRequestRecord> requests = mirror.nginx.Requests(requestsBefore);
        requests.erase(requests.begin(), requests.begin() + long(std::min(requestsBefore, requests.size())));
        const std::vector<FetchedFile> fetched = FilesRequested(requests, RemoteManifest(d.to, d.toGame));
        const std::vector<std::string> again = Refetched(fetched, kept);
        EXPECT_EQ(again, std::vector<std::string>()) << "fetched again though kept";
        refetchedKept += int(again.size());
        // Stopped while downloading, what was kept is needed still (past that, repacked archives
        // restored under their names may hold it already).
        if (keptBytes > 0 && stage == "download") {
            EXPECT_NE(rerun.find("Resuming: "), std::string::npos) << rerun;
        }
        if (rerun.find("Resuming: ") != std::string::npos)
            resumedTrials++;
        keptTotal += keptBytes;
        for (const FetchedFile& file : fetched) refetchedTotal += file.bytes;
        if (!HasFailure())
            correct++;
        else
            break;  // the first failing trial tells the story; later ones would repeat it
    }

    std::string summary = InterruptionSummary("interruption", trials, correct, seed, bySyscall, killedAt, stages);
    summary += "; reruns resuming kept downloads: " + std::to_string(resumedTrials) + ", bytes kept " +
               std::to_string(keptTotal) + ", bytes the reruns fetched " + std::to_string(refetchedTotal) +
               ", files fetched again though kept " + std::to_string(refetchedKept);
    printf("%s\n", summary.c_str());
    RecordProperty("summary", summary);
    EXPECT_EQ(correct, trials);
}

}  // namespace
