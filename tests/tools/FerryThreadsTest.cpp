#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ferry/update/UpdateTestHelpers.h"

using namespace testing_support;
using namespace update_test;

namespace {

// The phases of `ferry update`, each ended by the summary line it prints.
const std::array<const char*, 4> PHASE_ENDS = {"Analysed ", "Downloaded ", "Repacked ", "Finalized"};
const std::array<const char*, 5> PHASE_NAMES = {"analysis", "download", "repack", "finalization", "exit"};

struct Traced {
    int status = -1;
    std::string output;
    std::array<int, 5> peak{};  // most threads alive at once in each phase
    int phasesSeen = 0;         // summary lines written, in order
};

// The thread id that a clone of a thread returned on this trace line, or 0.
long ClonedThread(const std::string& line, bool threadFlag) {
    const size_t equals = line.rfind(" = ");
    if (!threadFlag || equals == std::string::npos)
        return 0;
    return std::strtol(line.c_str() + equals + 3, nullptr, 10);
}

// Runs the tool under strace, which sees every thread start and end and every write, so that
// the threads alive in each phase are counted exactly however short the phase; the phase is
// known from the summary lines written before.
Traced RunTraced(const std::vector<std::string>& args, const std::string& dir) {
    const std::string trace = dir + "/trace";
    // LeakSanitizer cannot work under ptrace; the other update tests check for leaks.
    std::string command =
        "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq --seccomp-bpf -s 512 "
        "-e trace=clone,clone3,write -o " +
        ShellQuote(trace);
    for (const std::string& arg : args) command += " " + ShellQuote(arg);
    Traced result;
    result.output = RunCommand(command + " 2>&1", &result.status);

    std::istringstream lines(ReadFile(trace));
    std::set<long> threads;
    std::map<long, bool> pendingClone;  // "<unfinished ...>" clones by caller, whether of a thread
    size_t phase = 0;
    for (std::string line; std::getline(lines, line);) {
        const long pid = std::strtol(line.c_str(), nullptr, 10);
        if (threads.empty())
            threads.insert(pid);  // the main thread
        const bool clone = line.find(" clone") != std::string::npos;
        if (clone && line.find("<unfinished ...>") != std::string::npos) {
            pendingClone[pid] = line.find("CLONE_THREAD") != std::string::npos;
        } else if (line.find("<... clone") != std::string::npos) {
            if (long tid = ClonedThread(line, pendingClone[pid]))
                threads.insert(tid);
        } else if (clone) {
            if (long tid = ClonedThread(line, line.find("CLONE_THREAD") != std::string::npos))
                threads.insert(tid);
        } else if (line.find("+++ exited") != std::string::npos || line.find("+++ killed") != std::string::npos) {
            threads.erase(pid);
        } else if (line.find(" write(") != std::string::npos) {
            // Strings in the trace are escaped: a line start is a quote or "\n".
            while (phase < PHASE_ENDS.size() &&
                   (line.find(std::string("\"") + PHASE_ENDS[phase]) != std::string::npos ||
                    line.find(std::string("\\n") + PHASE_ENDS[phase]) != std::string::npos))
                phase++;
            result.phasesSeen = int(phase);
        }
        result.peak[phase] = std::max(result.peak[phase], int(threads.size()));
    }
    return result;
}

// Every fourth file of each archive changed: the update analyses the old archives, downloads the
// changed files and repacks every archive from both.
GameVersion ChangedVersion(GameVersion game) {
    for (GameZip& zip : game)
        for (size_t i = 0; i < zip.files.size(); i += 4) zip.files[i].contents += "changed";
    return game;
}

// `--threads N` sizes every pool of the update: besides its N workers, the process has only its
// main thread, the store's writer and at most one more (the HTTP library's name resolution), in
// every phase. Each part used to size itself, one thread per core for several of them at once.
TEST(FerryThreads, UpdateStaysWithinTheThreadsAskedForInEveryPhase) {
    const GameVersion v1 = ManyArchivesGame("glr_pak", 4, 60, 100000);
    const GameVersion v2 = ChangedVersion(v1);
    Mirror mirror;
    mirror.Publish("v2", v2);
    for (int threads : {1, 4}) {
        SCOPED_TRACE("--threads " + std::to_string(threads));
        ScopedTempDir root, logs;
        WriteGame(v1, root.path());
        const Traced run =
            RunTraced({FERRY_TOOL_PATH, "update", root.path(), "--target", mirror.ManifestUrl("v2"), "--provided",
                       mirror.ManifestUrl("v2") + "@" + mirror.nginx.Url("v2"), "--threads", std::to_string(threads)},
                      logs.path());
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(ListGameContents(root.path()), ExpectedGameContents(v2));
        EXPECT_EQ(run.phasesSeen, int(PHASE_ENDS.size())) << run.output;
        printf("--threads %d: most threads alive in each phase:", threads);
        for (size_t phase = 0; phase < run.peak.size(); phase++) printf(" %s %d", PHASE_NAMES[phase], run.peak[phase]);
        printf("\n");
        for (size_t phase = 0; phase < run.peak.size(); phase++)
            EXPECT_LE(run.peak[phase], threads + 3) << PHASE_NAMES[phase] << "\n" << run.output;
    }
}

}  // namespace
