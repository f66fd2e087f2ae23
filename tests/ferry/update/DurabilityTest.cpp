// A rename is durable only when the data before it is: traced with strace, every rename that
// gives a file its final name follows an fsync of that file and is followed by an fsync of its
// directory, and no old archive is deleted while a copy written in its place is not yet on disk.
// A directory made or removed is followed by an fsync of its parent, and an archive of both
// versions is replaced by one rename over it, never deleted first.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Path.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StdString.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/update/UpdateTestHelpers.h"
#include "support/Tracing.h"

using namespace testing_support;
using namespace update_test;

namespace {

const char* const TRACED_CALLS = "openat,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,rmdir";

// One traced call: name, the quoted paths among its arguments, the path of a descriptor argument
// (shown by strace -y), and the open flags of an openat.
struct Call {
    std::string pid;
    std::string name;
    std::vector<std::string> paths;
    std::string fdPath;
    std::string flags;
    std::string line;
};

std::vector<Call> RunTraced(const std::string& command, const std::string& traceFile) {
    int status = -1;
    std::string out = RunCommand(std::string(NO_LEAK_CHECK) + " strace -f -qq -y -o " + ShellQuote(traceFile) +
                                     " -e trace=" + TRACED_CALLS + " " + command + " 2>&1",
                                 &status);
    EXPECT_EQ(status, 0) << out;
    static const std::regex CALL(R"(^(\d+)\s+(\w+)\((.*)$)");
    static const std::regex QUOTED(R"re("([^"]*)")re");
    static const std::regex FD(R"(^\d+<([^>]*)>)");
    static const std::regex FLAGS(R"re(", (O_[A-Z_|]+))re");
    std::vector<Call> calls;
    std::istringstream trace(ReadFile(traceFile));
    std::string line;
    while (std::getline(trace, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, CALL) || line.find("= -1") != std::string::npos)
            continue;
        Call call;
        call.pid = m[1];
        call.name = m[2];
        call.line = line;
        std::string args = m[3];
        for (auto it = std::sregex_iterator(args.begin(), args.end(), QUOTED); it != std::sregex_iterator(); ++it)
            call.paths.push_back((*it)[1]);
        if (std::regex_search(args, m, FD))
            call.fdPath = m[1];
        if (std::regex_search(args, m, FLAGS))
            call.flags = m[1];
        calls.push_back(call);
    }
    return calls;
}

bool IsRename(const Call& c) {
    return c.name.compare(0, 6, "rename") == 0 && c.paths.size() >= 2;
}
bool IsSync(const Call& c) {
    return c.name == "fsync" || c.name == "fdatasync";
}
bool IsUnlink(const Call& c) {
    return c.name.compare(0, 6, "unlink") == 0 && !c.paths.empty();
}
bool IsReserved(const std::string& path) {
    std::string name = Ferry::GetFilename(path);
    for (const char* prefix : {"__download", "__repacked__", "__reduced__", "__normalized__"})
        if (stdext::starts_with(name, prefix))
            return true;
    return name.size() > 9 && name.compare(name.size() - 9, 9, ".__temp__") == 0;
}

bool IsBelow(const std::string& path, const std::string& root) {
    return path.compare(0, root.size() + 1, root + "/") == 0;
}

// The next call of the same thread after calls[i] that is no open (the directory's own), or null.
const Call* NextOfThread(const std::vector<Call>& calls, size_t i) {
    for (size_t next = i + 1; next < calls.size(); next++)
        if (calls[next].pid == calls[i].pid && calls[next].name != "openat")
            return &calls[next];
    return nullptr;
}

bool SyncOf(const Call* call, const std::string& path) {
    return call && IsSync(*call) && call->fdPath == path;
}

// Every rename to a name below `root` that is not a reserved one: fsync of the file right
// before, fsync of the new name's directory right after (opening it aside), in the same thread.
// Returns how many were checked.
int ExpectDurableRenames(const std::vector<Call>& calls, const std::string& root) {
    int checked = 0;
    for (size_t i = 0; i < calls.size(); i++) {
        if (!IsRename(calls[i]))
            continue;
        const std::string& from = calls[i].paths[calls[i].paths.size() - 2];
        const std::string& to = calls[i].paths.back();
        if (!IsBelow(to, root) || IsReserved(to))
            continue;
        checked++;
        const Call* before = nullptr;
        for (size_t j = i; j-- > 0 && !before;)
            if (calls[j].pid == calls[i].pid)
                before = &calls[j];
        EXPECT_TRUE(SyncOf(before, from)) << "no fsync of " << from << " right before: " << calls[i].line;
        EXPECT_TRUE(SyncOf(NextOfThread(calls, i), Ferry::GetDirPath(to)))
            << "no fsync of the directory right after: " << calls[i].line;
    }
    return checked;
}

// Every directory made or removed below `root` (and `root` itself): its parent flushed right
// after, in the same thread. Returns how many were checked.
int ExpectDurableDirectories(const std::vector<Call>& calls, const std::string& root) {
    int checked = 0;
    for (size_t i = 0; i < calls.size(); i++) {
        const Call& c = calls[i];
        if ((c.name.compare(0, 5, "mkdir") != 0 && c.name != "rmdir") || c.paths.empty() ||
            !IsBelow(c.paths.back(), root))
            continue;
        checked++;
        EXPECT_TRUE(SyncOf(NextOfThread(calls, i), Ferry::GetDirPath(c.paths.back())))
            << "no fsync of the parent right after: " << c.line;
    }
    return checked;
}

class Durability : public ::testing::Test {
protected:
    void SetUp() override {
        if (!StraceWorks())
            GTEST_SKIP() << "strace is missing or may not trace here (ptrace refused): the call trace needs it";
    }
    ScopedTempDir root, traces;
};

TEST_F(Durability, UpdateSyncsEveryArchiveBeforeItsNameAndBeforeOldCopiesGo) {
    GameVersion v1 = SyntheticGame(1), v2 = SyntheticGame(2);
    Mirror mirror;
    mirror.Publish("v1", v1);
    mirror.Publish("v2", v2);
    InstallByHand(v1, root.path());
    std::map<std::string, std::string> before;
    for (const GameZip& zip : v1) before[zip.rel] = ReadFile(root / zip.rel);
    std::vector<Call> calls =
        RunTraced(std::string(FERRY_TOOL_PATH) + " update " + ShellQuote(root.path()) + " --target " +
                      ShellQuote(mirror.ManifestUrl("v2")) + " " + mirror.Provided("v2") + ManagedArgs(ZipsOf(v1)),
                  traces / "update");
    ExpectInstalled(root.path(), v2, true);

    // Every archive of v2 that changed, renamed from "__repacked__" or the store, and
    // manifest.iniz; an archive that is the target already is left where it is.
    std::set<std::string> renamedTo, renamedFrom, unlinked;
    for (const Call& c : calls) {
        if (IsRename(c)) {
            renamedTo.insert(c.paths.back());
            renamedFrom.insert(c.paths[c.paths.size() - 2]);
        }
        if (IsUnlink(c))
            unlinked.insert(c.paths.back());
    }
    int unchanged = 0;
    for (const GameZip& zip : v2) {
        const bool same = before.count(zip.rel) && before[zip.rel] == ReadFile(root / zip.rel);
        unchanged += same;
        EXPECT_EQ(renamedTo.count(root / zip.rel), same ? 0u : 1u) << zip.rel;
        // The name holds the old archive or the new one at every moment.
        if (before.count(zip.rel)) {
            EXPECT_EQ(renamedFrom.count(root / zip.rel), 0u) << zip.rel;
            EXPECT_EQ(unlinked.count(root / zip.rel), 0u) << zip.rel;
        }
    }
    EXPECT_GT(unchanged, 0);
    EXPECT_EQ(renamedTo.count(root / "manifest.iniz"), 1u);
    // And each download kept in the store, sealed under its name.
    int kept = 0;
    for (const std::string& to : renamedTo) kept += to.size() > 5 && to.compare(to.size() - 5, 5, ".kept") == 0;
    EXPECT_GT(kept, 0);
    EXPECT_EQ(ExpectDurableRenames(calls, root.path()), int(v2.size()) - unchanged + 1 + kept);
    // .ferry and .ferry/downloads made, and both removed at the end.
    EXPECT_EQ(ExpectDurableDirectories(calls, root.path()), 4);
    EXPECT_FALSE(stdext::exists(root / ".ferry"));

    // A zip written by the update is on disk before any archive under a final name is deleted.
    std::set<std::string> unsynced;
    int deletions = 0;
    for (const Call& c : calls) {
        if (c.name == "openat" && c.flags.find("O_WRONLY") != std::string::npos && IsReserved(c.paths.back()))
            unsynced.insert(c.paths.back());
        else if (c.name == "openat" && c.flags.find("O_RDWR") != std::string::npos && IsReserved(c.paths.back()))
            unsynced.insert(c.paths.back());
        else if (IsSync(c))
            unsynced.erase(c.fdPath);
        else if (IsUnlink(c) && c.paths.back().compare(0, root.path().size() + 1, root.path() + "/") == 0 &&
                 !IsReserved(c.paths.back())) {
            deletions++;
            EXPECT_TRUE(unsynced.empty()) << c.line << " while not on disk: " << *unsynced.begin();
        }
    }
    EXPECT_GT(deletions, 0);  // legacy.pk4 and dupes.pk4 at least
}

TEST_F(Durability, ReplacedIniAndNormalizedZipAreRenamedInPlaceDurably) {
    std::string ferry = FERRY_TOOL_PATH;
    WriteGame({{"a.pk4", {GameFile{"f.txt", "some text", 8, 6, 0x5A210000u, 0, 0}}}}, root.path());
    std::string out = root / "out.ini";
    for (int run = 0; run < 2; run++)  // the second run replaces an existing file
        RunTraced(ferry + " analyze " + ShellQuote(root.path()) + " -o " + ShellQuote(out), traces / "analyze");
    std::vector<Call> analyze =
        RunTraced(ferry + " analyze " + ShellQuote(root.path()) + " -o " + ShellQuote(out), traces / "analyze");
    EXPECT_EQ(ExpectDurableRenames(analyze, root.path()), 1);
    EXPECT_FALSE(stdext::exists(out + ".__temp__"));

    std::vector<Call> normalize = RunTraced(ferry + " normalize " + ShellQuote(root / "a.pk4"), traces / "normalize");
    EXPECT_EQ(ExpectDurableRenames(normalize, root.path()), 1);
    // Replaced in one step: at no moment is there no archive under the name.
    for (const Call& c : normalize) EXPECT_FALSE(IsUnlink(c) && c.paths.back() == root / "a.pk4") << c.line;
    EXPECT_EQ(TestArchivesWithUnzip(root.path()), "");
}

}  // namespace

namespace {

// Replaced through a new file, a plain INI file is never seen truncated: a reader holding the old
// file keeps reading the old text while the name already gives the new one.
TEST(IniReplacement, OldTextStaysWholeUntilTheNewOneTakesTheName) {
    ScopedTempDir dir;
    std::string path = dir / "state.ini";
    Ferry::WriteIniFile(path.c_str(), {{"old", {{"k", "1"}}}});
    Ferry::StdioFileHolder held(path.c_str(), "rb");
    Ferry::WriteIniFile(path.c_str(), {{"new", {{"k", "2"}}}});
    char text[64] = {};
    size_t n = fread(text, 1, sizeof(text) - 1, held);
    EXPECT_EQ(std::string(text, n), Ferry::FormatIniText({{"old", {{"k", "1"}}}}));
    EXPECT_EQ(ReadFile(path), Ferry::FormatIniText({{"new", {{"k", "2"}}}}));
    EXPECT_EQ(ListFilesBelow(dir.path()), (std::vector<std::string>{"state.ini"}));
}

}  // namespace
