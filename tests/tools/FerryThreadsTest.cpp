#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ferry/update/UpdateTestHelpers.h"

extern char** environ;

using namespace testing_support;
using namespace update_test;

namespace {

// The phases of `ferry update`, each ended by the summary line it prints.
const std::array<const char*, 4> PHASE_ENDS = {"\nAnalysed ", "\nDownloaded ", "\nRepacked ", "\nFinalized"};
const std::array<const char*, 5> PHASE_NAMES = {"analysis", "download", "repack", "finalization", "exit"};

int ThreadsOf(pid_t pid) {
    DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!tasks)
        return 0;
    int count = 0;
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(tasks);
    return count;
}

struct Sampled {
    int status = -1;
    std::string output;
    std::array<int, 5> peak{};     // most threads seen in each phase
    std::array<int, 5> samples{};  // times each phase was sampled
};

// Runs the tool with its output in `log`, counting its threads as often as it can; the phase of a
// sample is known from the summary lines printed before it.
Sampled RunSampled(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    Sampled result;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return result;
    size_t phase = 0;
    while (waitpid(pid, &result.status, WNOHANG) == 0) {
        const int threads = ThreadsOf(pid);
        const std::string output = "\n" + ReadFile(log);
        while (phase < PHASE_ENDS.size() && output.find(PHASE_ENDS[phase]) != std::string::npos) phase++;
        if (threads > 0) {
            result.peak[phase] = std::max(result.peak[phase], threads);
            result.samples[phase]++;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    result.output = ReadFile(log);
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
        const Sampled run =
            RunSampled({FERRY_TOOL_PATH, "update", root.path(), "--target", mirror.ManifestUrl("v2"), "--provided",
                        mirror.ManifestUrl("v2") + "@" + mirror.nginx.Url("v2"), "--threads", std::to_string(threads)},
                       logs / "output");
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(ListGameContents(root.path()), ExpectedGameContents(v2));
        for (size_t phase = 0; phase < 3; phase++) {
            SCOPED_TRACE(PHASE_NAMES[phase]);
            EXPECT_GT(run.samples[phase], 0) << run.output;
        }
        for (size_t phase = 0; phase < run.peak.size(); phase++)
            EXPECT_LE(run.peak[phase], threads + 3) << PHASE_NAMES[phase] << "\n" << run.output;
    }
}

}  // namespace
