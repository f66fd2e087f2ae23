// `ferry update` on a disk that loses in a power cut whatever was not made durable (PowerCutDisk),
// cut at the entry of the N-th call of one file-changing syscall. After the cut every archive
// under a final name is a valid zip equal to the old or the new version's; an update that said it
// finished finished; `ferry clean` and the update again end exactly at the target with nothing
// left behind, fetching nothing that the cut run kept, and nothing at all after a cut in the
// rebuild, when every file had been verified.
//
// GLR_POWER_CUT_TRIALS (default 2) and GLR_POWER_CUT_SEED choose the loop's length and seed;
// scripts/power_cut.sh runs the long loop.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ferry/base/Path.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StdString.h"
#include "ferry/update/UpdateTestHelpers.h"
#include "support/PowerCutDisk.h"
#include "support/ResumeChecks.h"
#include "support/Tracing.h"

using namespace testing_support;
using namespace update_test;

namespace {

// Each name serves twice: the counting run traces the whole set, and a cut run hands one name to
// strace as the call to kill at. A name with a count of zero is dropped before the draw.
const std::vector<std::string> CUT_SYSCALLS = {"recvfrom", "write", "pwrite64",  "copy_file_range", "rename",
                                               "unlink",   "fsync", "fdatasync", "mkdir",           "rmdir"};
const std::string TRACED = std::string(NO_LEAK_CHECK) + " strace -f -qq ";

// Tells from a run's output how far it got. The messages are tested from the last stage back to
// the first, since the output of a run that got further can hold the earlier ones too: text with
// both "Missing:" and "Downloaded " gives "rebuild". Output with none of them, even empty, counts
// as "scan".
std::string StageReached(const std::string& output) {
    if (output.find("Update finished") != std::string::npos)
        return "finished";
    if (output.find("Downloaded ") != std::string::npos)
        return "rebuild";
    if (output.find("Missing:") != std::string::npos)
        return "download";
    return "scan";
}

struct Direction {
    std::string from, to;
    GameVersion fromGame, toGame;
};

// The account of one archive, as ListGameContents gives it for a directory holding only that one.
std::string ContentsOfArchive(const std::string& path, const std::string& rel) {
    // The copy keeps its relative path in the new directory, so that the listing can be compared
    // as a string with ExpectedGameContents of that single zip.
    ScopedTempDir alone;
    std::filesystem::create_directories(std::filesystem::path(alone / rel).parent_path());
    std::filesystem::copy_file(path, alone / rel);
    return ListGameContents(alone.path());
}

// Returns null when the version has no zip of that name. The pointer leads into `game` and holds
// only while that vector lives unchanged.
const GameZip* FindZip(const GameVersion& game, const std::string& rel) {
    for (const GameZip& zip : game)
        if (zip.rel == rel)
            return &zip;
    return nullptr;
}

// Holds what the trials share: the disk that is cut, a mirror serving both versions, and the two
// update directions. The disk is mounted anew on a fresh install for the counting run and for each
// trial.
class PowerCut : public ::testing::Test {
protected:
    void SetUp() override {
        if (!disk.available())
            GTEST_SKIP() << "No FUSE here (" << disk.error() << "): the power-cut disk needs it";
        if (!StraceWorks())
            GTEST_SKIP() << "strace is missing or may not trace here: the cuts are placed with it";
        GameVersion v1 = SyntheticGame(1), v2 = SyntheticGame(2);
        mirror.Publish("v1", v1);
        mirror.Publish("v2", v2);
        directions = {{"v1", "v2", v1, v2}, {"v2", "v1", v2, v1}};
        std::set<std::string> zips;
        // The union of both versions' zips, sorted and without duplicates. The commands are told
        // of all of them, so an archive that just one version has is covered in either direction.
        for (const GameVersion* game : {&v1, &v2})
            for (const std::string& zip : ZipsOf(*game)) zips.insert(zip);
        allZips.assign(zips.begin(), zips.end());
    }
    // Analyzes the served files on the local disk, then moves the manifest to the mirror's URL, so
    // that its entries can be matched with the requests nginx logged.
    Ferry::Manifest RemoteManifest(const std::string& version, const GameVersion& game) const {
        Ferry::Manifest manifest = AnalyzeGame(mirror.served / version, game);
        manifest.ReRoot(mirror.nginx.Url(version));
        return manifest;
    }
    std::string UpdateCommand(const Direction& d, const std::string& root) const {
        return std::string(FERRY_TOOL_PATH) + " update " + ShellQuote(root) + " --target " +
               ShellQuote(mirror.ManifestUrl(d.to)) + " " + mirror.Provided(d.to) + ManagedArgs(allZips);
    }
    // Runs the update once without a cut and returns how often it made each call of CUT_SYSCALLS.
    // These counts bound the draw of N. The trace lies in a directory of its own, outside the disk
    // that is cut.
    std::map<std::string, int> CountSyscalls(const Direction& d) {
        ScopedTempDir prepared, traces;
        InstallByHand(d.fromGame, prepared.path());
        disk.Mount(prepared.path());
        const std::string set = TraceSet(CUT_SYSCALLS);
        int status = -1;
        std::string out = RunCommand(TRACED + "-o " + ShellQuote(traces / "trace") + " -e trace=" + set + " " +
                                         UpdateCommand(d, disk.path()) + " 2>&1",
                                     &status);
        disk.Cut();
        EXPECT_EQ(status, 0) << out;
        return CountTracedCalls(ReadFile(traces / "trace"), false).total;
    }

    PowerCutDisk disk;
    Mirror mirror;
    std::vector<Direction> directions;
    std::vector<std::string> allZips;
};

TEST_F(PowerCut, EveryCutUpdateEndsCorrectAfterCleanAndRerun) {
    const int trials = EnvNumber("GLR_POWER_CUT_TRIALS", 2);
    const unsigned seed = unsigned(EnvNumber("GLR_POWER_CUT_SEED", 20270104));
    std::mt19937 random(seed);
    std::vector<std::map<std::string, int>> counts(directions.size());

    std::map<std::string, int> stages, cutAt;
    int correct = 0;
    uint64_t keptTotal = 0, refetchedTotal = 0;
    for (int trial = 0; trial < trials; trial++) {
        // Directions alternate: trial 0 goes from v1 to v2, trial 1 back, so the default of two
        // trials covers both.
        const size_t which = size_t(trial) % directions.size();
        const Direction& d = directions[which];
        // Counting costs a full update, so it is done once per direction, when a trial first needs
        // it.
        if (counts[which].empty())
            counts[which] = CountSyscalls(d);
        std::vector<std::string> present;
        for (const std::string& name : CUT_SYSCALLS)
            if (counts[which][name] > 0)
                present.push_back(name);
        ASSERT_FALSE(present.empty());
        const std::string call = present[random() % present.size()];
        // strace counts calls from 1. With 7 calls counted and 13 drawn, 13 % 7 = 6 gives n = 7,
        // the last one. The modulus is never zero, as `present` holds only calls that were
        // counted.
        const int n = 1 + int(random() % unsigned(counts[which][call]));
        cutAt[call]++;
        SCOPED_TRACE("trial " + std::to_string(trial) + ": " + d.from + " -> " + d.to + ", cut at " + call + " #" +
                     std::to_string(n));

        // The output goes to `logs`, off the mounted disk, so it survives the cut and can tell the
        // stage.
        ScopedTempDir prepared, logs;
        InstallByHand(d.fromGame, prepared.path());
        disk.Mount(prepared.path());
        const std::string r = disk.path();
        int status = -1;
        // The status is not checked, since a killed run is expected to fail. If the chosen call
        // does not come up for the N-th time, no kill happens and the run ends by itself.
        RunCommand("TMPDIR=" + ShellQuote(logs.path()) + " " + TRACED + "-o /dev/null -e trace=" + call +
                       " -e inject=" + call + ":signal=KILL:when=" + std::to_string(n) + " " + UpdateCommand(d, r) +
                       " >" + ShellQuote(logs / "out") + " 2>&1",
                   &status);
        disk.Cut();
        disk.Mount();
        const std::string stage = StageReached(ReadFile(logs / "out"));
        stages[stage]++;

        // Every archive under a final name is the old version's or the new one's, whole.
        for (const std::string& rel : allZips) {
            // An archive may be absent after a cut; what is checked is that one that is there is
            // whole.
            if (!stdext::exists(r + "/" + rel))
                continue;
            const std::string contents = ContentsOfArchive(r + "/" + rel, rel);
            const GameZip* old = FindZip(d.fromGame, rel);
            const GameZip* target = FindZip(d.toGame, rel);
            EXPECT_TRUE((old && contents == ExpectedGameContents({*old})) ||
                        (target && contents == ExpectedGameContents({*target})))
                << rel << " is neither version's:\n"
                << contents;
        }
        // What the run said was done is on the disk.
        if (stage == "finished") {
            ExpectInstalled(r, d.toGame, true);
            EXPECT_FALSE(stdext::exists(r + "/.ferry")) << "left by a finished update";
        }

        ToolResult clean = RunFerry("clean " + ShellQuote(r) + " --target " + ShellQuote(mirror.ManifestUrl(d.to)) +
                                    ManagedArgs(allZips));
        EXPECT_EQ(clean.status, 0) << clean.output;
        // Taken between the clean and the rerun: the clean may still change what is kept, and
        // after the rerun .ferry must be gone.
        const std::set<std::string> kept = KeptDownloadHashes(r);
        keptTotal += KeptDownloadBytes(r);
        const size_t requestsBefore = mirror.nginx.Requests().size();
        std::string rerun = RunCommand(UpdateCommand(d, r) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << rerun;
        ExpectInstalled(r, d.toGame, true);
        EXPECT_FALSE(stdext::exists(r + "/.ferry")) << "left behind by the rerun";
        std::vector<HttpRequestRecord> requests = mirror.nginx.Requests(requestsBefore);
        // Leaves the rerun's own requests: with 40 logged before and 55 now, the last 15 stay. The
        // minimum keeps the erase inside a list that came back shorter.
        requests.erase(requests.begin(), requests.begin() + long(std::min(requestsBefore, requests.size())));
        const std::vector<FetchedFile> fetched = FilesRequested(requests, RemoteManifest(d.to, d.toGame));
        EXPECT_EQ(Refetched(fetched, kept), std::vector<std::string>()) << "fetched again though kept";
        // Stricter than the check above: here a fetched file fails the trial whether or not it was
        // among the kept ones. The names are joined so that a failure shows them.
        if (stage == "rebuild" || stage == "finished") {
            std::string names;
            for (const FetchedFile& file : fetched) names += file.place + " ";
            EXPECT_EQ(names, "") << "fetched again after every file had been verified";
        }
        for (const FetchedFile& file : fetched) refetchedTotal += file.bytes;
        // Ends this trial's mount while `prepared` still exists; the next trial mounts another
        // directory.
        disk.Cut();
        // HasFailure covers the whole test so far, so after one failure no later trial could count
        // as correct.
        if (!HasFailure())
            correct++;
        else
            break;  // the first failing trial tells the story
    }
    std::string summary = InterruptionSummary("power cut", trials, correct, seed, true, cutAt, stages);
    summary +=
        "; bytes kept " + std::to_string(keptTotal) + ", bytes the reruns fetched " + std::to_string(refetchedTotal);
    printf("%s\n", summary.c_str());
    RecordProperty("summary", summary);
    EXPECT_EQ(correct, trials);
}

}  // namespace
