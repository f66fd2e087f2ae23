// The unattended installer on a disk that loses in a power cut whatever was not made durable
// (PowerCutDisk), cut at the entry of the N-th call of one file-changing or receiving syscall
// after the installation began. After the cut every archive under a final name is a valid zip
// equal to the old or the new version's, and a .ferry/lastinstall.ini that names the new version
// means the new version is installed, its executable executable. The next start installs the
// target with its state describing the disk and nothing left behind, fetching nothing that the
// cut run kept, and nothing at all after a cut in the repack or later.
//
// GLR_POWER_CUT_TRIALS (default 2) and GLR_POWER_CUT_SEED choose the loop's length and seed;
// scripts/power_cut.sh runs the long loop.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ferry/base/Ini.h"
#include "ferry/manifest/IniZipped.h"
#include "state/StoredState.h"
#include "support/GameFixtures.h"
#include "support/OfficialServer.h"
#include "support/PowerCutDisk.h"
#include "support/ResumeChecks.h"
#include "support/TestSupport.h"
#include "support/Tracing.h"
#include "support/UnattendedInstaller.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// The same list drives the counting run and the choice of the cut, so a name added here takes part
// in both. Names the installer does not call after the installation began are filtered out before
// the choice.
const std::vector<std::string> CUT_SYSCALLS = {"recvfrom", "write",  "pwrite64", "copy_file_range",
                                               "rename",   "unlink", "fsync",    "fdatasync",
                                               "mkdir",    "rmdir",  "chmod",    "fchmod"};
// Searched for in the installer's log and in the strace output, so it must match the logged text
// exactly.
const char* const INSTALL_BEGINS = "Starting installation: download";
const char* const EXECUTABLE = "gloamreach.x64";

// The arguments have to lead the installer to the version in `to`. Empty arguments take the
// config's default version, which is 1.1.
struct Direction {
    std::string from, to, args;
};

// Markers are tried from the last stage to the first, because a log keeps its earlier lines: a run
// cut in the repack also holds the download line, and the later marker has to win.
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

// The result points into the game passed in, so that game must outlive it. Null means that this
// version has no archive at the path.
const GameZip* FindZip(const GameVersion& game, const std::string& rel) {
    for (const GameZip& zip : game)
        if (zip.rel == rel)
            return &zip;
    return nullptr;
}

// Copies the archive alone into an empty directory under its own relative path, so that the
// listing can be compared with the expected contents of a game made of that one zip.
std::string ContentsOfArchive(const std::string& path, const std::string& rel) {
    ScopedTempDir alone;
    fs::create_directories(fs::path(alone / rel).parent_path());
    fs::copy_file(path, alone / rel);
    return ListGameContents(alone.path());
}

// The version's own bytes of the executable, from its glr_shared_stuff.zip.
std::string ExecutableOf(const std::string& version) {
    for (const GameZip& zip : FindPublishedVersion(version).game)
        for (const GameFile& file : zip.files)
            if (file.name == EXECUTABLE)
                return file.contents;
    return "";
}

// All three execute bits must be set: mode 0755 passes and 0744 does not. A missing file counts as
// not executable.
bool IsExecutable(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && (info.st_mode & 0111) == 0111;
}

// A state file that is missing or cannot be read gives an empty string, which equals no version,
// so a cut that destroyed it counts as not finished.
std::string RecordedVersion(const std::string& root) {
    try {
        return InstallState::ReadFromIni(Ferry::ReadIniFile((root + "/.ferry/lastinstall.ini").c_str())).GetVersion();
    } catch (const std::exception&) {
        return "";
    }
}

class PowerCutLoopback : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so the body may rely on both the disk and
    // strace.
    void SetUp() override {
        if (!disk.available())
            GTEST_SKIP() << "No FUSE here (" << disk.error() << "): the power-cut disk needs it";
        if (!StraceWorks())
            GTEST_SKIP() << "strace is missing or may not trace here: the cuts are placed with it";
    }
    // An installation of `version` by the installer itself, with the installer beside it.
    const std::string& Installed(const std::string& version) {
        // Each version is installed once and then reused. The returned reference stays valid when
        // other versions are added, since a std::map does not move its elements.
        auto found = _templates.find(version);
        if (found != _templates.end())
            return found->second;
        std::string dir = _templateRoot / version;
        UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, dir);
        // Fatal assertions need a function returning void, so a failed installation is only
        // recorded here and the trial loop looks for it with HasFailure.
        EXPECT_EQ(installer.Run("--version " + version), 0) << installer.Log();
        // Otherwise the log lines of this installation would travel along with the copy, and could
        // be mistaken for those of the run under test.
        installer.RemoveLogs();
        return _templates[version] = dir;
    }
    // On the disk, from a copy that keeps modification times, so that lastscan.ini still holds.
    void MountInstallation(const std::string& version) {
        // The copy is deleted when this function returns, so the disk must have taken over its
        // contents by the end of Mount.
        ScopedTempDir prepared;
        int status = -1;
        std::string out = RunCommand(
            "cp -a " + ShellQuote(Installed(version)) + " " + ShellQuote(prepared / "game") + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
        disk.Mount(prepared / "game");
    }
    // Runs one complete installation under strace without a cut and counts the calls by name, over
    // the whole run and up to the start of the installation. The results leave through references
    // because the fatal assertions need a void function.
    void CountSyscalls(const Direction& d, std::map<std::string, int>& total, std::map<std::string, int>& before) {
        ScopedTempDir work;
        MountInstallation(d.from);
        UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, disk.path());
        const std::string set = TraceSet(CUT_SYSCALLS);
        std::string trace = work / "trace";
        // strace follows child processes and threads with -f. By default it shows 32 characters of
        // a string; -s 64 leaves room for the 31 of the marker and some text before it on the log
        // line.
        int code =
            installer.Run(d.args, NO_LEAK_CHECK, "strace -f -qq -s 64 -o " + ShellQuote(trace) + " -e trace=" + set);
        // The log lies in the game directory on the disk, so it is read before the cut can take it
        // away.
        const std::string log = installer.Log();
        disk.Cut();
        ASSERT_EQ(code, 0) << log;
        TracedCalls counted = CountTracedCalls(ReadFile(trace), true, INSTALL_BEGINS);
        total = counted.total;
        before = counted.beforeMarker;
        // Without the marker, calls made before the installation cannot be told from those within
        // it, and the counts would be useless for placing a cut.
        ASSERT_TRUE(counted.markerSeen) << "the trace never shows the installation begin";
    }

    PowerCutDisk disk;
    OfficialServer server{OfficialServer::ForLoopbackInstaller()};

private:
    ScopedTempDir _templateRoot;
    std::map<std::string, std::string> _templates;
};

TEST_F(PowerCutLoopback, EveryCutRunEndsCorrectAfterTheNextStart) {
    const int trials = EnvNumber("GLR_POWER_CUT_TRIALS", 2);
    const unsigned seed = unsigned(EnvNumber("GLR_POWER_CUT_SEED", 20270104));
    // The raw generator output is reduced with %, not through a standard distribution, whose
    // results may differ between libraries. The same seed and the same call counts therefore pick
    // the same cuts.
    std::mt19937 random(seed);
    const std::vector<Direction> directions = {{"1.0", "1.1", ""}, {"1.1", "1.0", "--version 1.0"}};
    std::vector<std::map<std::string, int>> totals(directions.size()), befores(directions.size());

    const Ferry::Manifest records = server.PublishedRecords();
    std::map<std::string, int> stages, cutAt;
    int correct = 0, finishedStates = 0;
    uint64_t keptTotal = 0, fetchedTotal = 0;
    for (int trial = 0; trial < trials; trial++) {
        // Trials alternate between upgrade and downgrade: 0, 2 and 4 go from 1.0 to 1.1, and 1, 3
        // and 5 go back. The default of two trials covers both.
        const size_t which = size_t(trial) % directions.size();
        const Direction& d = directions[which];
        // The uncut counting run is done once per direction, at its first trial; later trials
        // reuse its counts.
        if (totals[which].empty())
            CountSyscalls(d, totals[which], befores[which]);
        // Ends the test when the counting run or the installation of a template failed, since cuts
        // chosen from such counts would mean nothing.
        ASSERT_FALSE(HasFailure());
        std::vector<std::string> present;
        // Indexing a name that was never traced adds it with a count of 0, so such a call is
        // simply left out.
        for (const std::string& name : CUT_SYSCALLS)
            if (totals[which][name] > befores[which][name])
                present.push_back(name);
        ASSERT_FALSE(present.empty());
        const std::string call = present[random() % present.size()];
        const int span = totals[which][call] - befores[which][call];
        // Picks a call number after the installation began. With 50 calls in total and 20 of them
        // before, the span is 30 and n runs from 21 to 50.
        const int n = befores[which][call] + 1 + int(random() % unsigned(span));
        cutAt[call]++;
        SCOPED_TRACE("trial " + std::to_string(trial) + ": " + d.from + " -> " + d.to + ", cut at " + call + " #" +
                     std::to_string(n));

        MountInstallation(d.from);
        const std::string game = disk.path();
        UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, game);
        // KILL gives the installer no chance to clean up, as in a real power cut. The exit code is
        // not checked: the counts come from another run, so this one may also end before it
        // reaches call n.
        installer.Run(d.args, NO_LEAK_CHECK,
                      "strace -f -qq -o /dev/null -e trace=" + call + " -e inject=" + call +
                          ":signal=KILL:when=" + std::to_string(n));
        const std::string stage = StageReached(installer.Log());  // the log itself may not survive
        stages[stage]++;
        disk.Cut();
        // Mounting without a path brings back what survived the cut, where MountInstallation would
        // start over from a template.
        disk.Mount();

        const GameVersion& oldGame = FindPublishedVersion(d.from).game;
        const GameVersion& newGame = FindPublishedVersion(d.to).game;
        for (const std::string& rel : ListFilesBelow(game)) {
            const GameZip* old = FindZip(oldGame, rel);
            const GameZip* target = FindZip(newGame, rel);
            // Files that belong to neither version, such as the installer's own state, are not
            // judged here. An archive that is missing altogether is no error at this point either;
            // the next start has to restore it.
            if (!old && !target)
                continue;
            const std::string contents = ContentsOfArchive(game + "/" + rel, rel);
            EXPECT_TRUE((old && contents == ExpectedGameContents({*old})) ||
                        (target && contents == ExpectedGameContents({*target})))
                << rel << " is neither version's:\n"
                << contents;
        }
        // A state that says finished is finished.
        if (RecordedVersion(game) == d.to) {
            // Counted for the summary, which thus shows how often the cut came late enough to
            // exercise these checks.
            finishedStates++;
            EXPECT_EQ(ListGameContents(game), ExpectedGameContents(newGame));
            EXPECT_EQ(ReadFile(game + "/" + EXECUTABLE), ExecutableOf(d.to));
            EXPECT_TRUE(IsExecutable(game + "/" + EXECUTABLE)) << "the state says finished";
        }

        // What the cut run kept has to be noted before the rerun, which uses these downloads and
        // must leave no downloads folder behind.
        const std::set<std::string> kept = KeptDownloadHashes(game);
        keptTotal += KeptDownloadBytes(game);
        // The server goes on counting through all trials, so this snapshot separates the requests
        // of the rerun from those of the cut run.
        const std::vector<size_t> requestsBefore = server.RequestCounts();
        installer.RemoveLogs();
        int code = installer.Run(d.args);
        EXPECT_EQ(code, 0) << installer.Log();
        const std::vector<FetchedFile> fetched = FilesRequested(server.RequestsSince(requestsBefore), records);
        EXPECT_EQ(Refetched(fetched, kept), std::vector<std::string>()) << "fetched again though kept";
        // At these stages the downloads were complete before the cut, so the rerun has to manage
        // without asking for a single file.
        if (stage == "repack" || stage == "finalize" || stage == "finished") {
            std::string names;
            for (const FetchedFile& file : fetched) names += file.place + " ";
            EXPECT_EQ(names, "") << "fetched again after every file had been verified";
        }
        for (const FetchedFile& file : fetched) fetchedTotal += file.bytes;
        EXPECT_EQ(ListGameContents(game), ExpectedGameContents(newGame));
        EXPECT_EQ(ReservedLeftovers(game), std::vector<std::string>());
        EXPECT_FALSE(fs::exists(game + "/.ferry/downloads")) << "left behind";
        EXPECT_EQ(RecordedVersion(game), d.to);
        EXPECT_TRUE(IsExecutable(game + "/" + EXECUTABLE));
        disk.Cut();
        // HasFailure covers the whole test and not one trial, so after a failure no later trial
        // could count as correct.
        if (!HasFailure())
            correct++;
        else
            break;  // the first failing trial tells the story
    }
    std::string summary = InterruptionSummary("installer power cut", trials, correct, seed, true, cutAt, stages);
    summary += "; states saying finished after the cut " + std::to_string(finishedStates) + ", bytes kept " +
               std::to_string(keptTotal) + ", bytes the reruns fetched " + std::to_string(fetchedTotal);
    printf("%s\n", summary.c_str());
    RecordProperty("summary", summary);
    // After an early break fewer trials are correct than were asked for, so the summary above is
    // printed first to keep the seed and the cuts visible.
    EXPECT_EQ(correct, trials);
}

}  // namespace
