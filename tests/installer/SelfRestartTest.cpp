// The replace-and-restart script: its name, its text and what it does when run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "installer/PlatformFixtures.h"
#include "platform/SelfRestart.h"
#include "support/InstallDirFixture.h"
#include "support/KeyValueFiles.h"
#include "support/SmallFilesystem.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace fs = std::filesystem;

TEST(OsUtilsRestartScript, ScriptPathAndText) {
    EXPECT_EQ(OsUtils::GetRestartScriptPath("/games/glr_installer"), "/games/glr_installer.__restart__.sh");

    struct Case {
        const char* description;
        // Empty means restart only: the script then has no mv, no chmod and no "updated" line.
        std::string temporary;
        std::vector<std::string> arguments;
        std::string expected;
    };
    // Each argument is wrapped in single quotes. A quote inside closes the string, adds an escaped
    // quote and reopens it, so it's becomes 'it'\''s'. The last line ends without a newline.
    const Case cases[] = {
        {"restart only", "", {}, "#!/bin/bash\nsleep 5s\necho \"Re-launching executable.\"\n'/games/glr_installer'"},
        {"replace and restart",
         "/games/glr_installer.__temp__",
         {},
         "#!/bin/bash\n"
         "sleep 5s\n"
         "mv -f '/games/glr_installer.__temp__' '/games/glr_installer'\n"
         "chmod +x '/games/glr_installer'\n"
         "echo \"Executable has been updated.\"\n"
         "echo \"Re-launching executable.\"\n"
         "'/games/glr_installer'"},
        {"arguments stay one word each",
         "",
         {"--unattended", "a b", "it's"},
         "#!/bin/bash\nsleep 5s\necho \"Re-launching executable.\"\n"
         "'/games/glr_installer' '--unattended' 'a b' 'it'\\''s'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OsUtils::ComposeReplaceAndRestartScript("/games/glr_installer", c.temporary, c.arguments), c.expected)
            << c.description;
    }
}

TEST(OsUtilsRestartScript, WrittenScriptIsExecutableAndLogged) {
    CapturingLogger capture;
    ScopedTempDir temp;
    std::string target = temp / "glr_installer";
    std::string script = OsUtils::WriteReplaceAndRestartScript(target, target + ".__temp__", {"--x"});
    EXPECT_EQ(script, target + ".__restart__.sh");
    EXPECT_EQ(ReadFile(script), OsUtils::ComposeReplaceAndRestartScript(target, target + ".__temp__", {"--x"}));
    // The mask covers the execute bits of owner, group and others: mode 0755 gives 0111, while
    // 0644 would give 0.
    EXPECT_EQ(ModeOf(script) & 0111, 0111);
    EXPECT_TRUE(
        capture.Contains("Restarting executable \"" + target + "\" from \"" + target + ".__temp__\" (arguments: --x)"));
    EXPECT_TRUE(capture.Contains("Creating updating script \"" + script + "\""));
}

// Installers before this one left their script under another name, which goes when a new one is
// written; whatever else holds that name is not theirs and stays.
TEST(OsUtilsRestartScript, LeftoverOfTheOldNameIsRemoved) {
    CapturingLogger capture;
    ScopedTempDir temp;
    const std::string target = temp / "glr_installer";
    const std::string legacy = target + "__temp__.cmd";
    EXPECT_EQ(OsUtils::GetLegacyRestartScriptPath(target), legacy);

    WriteFile(legacy, "#!/bin/bash\nsleep 5s\n");
    OsUtils::WriteReplaceAndRestartScript(target, "", {});
    // symlink_status looks at the name itself, so even a dangling link left there would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(legacy)));
    EXPECT_TRUE(capture.Contains("Removing leftover restart script \"" + legacy + "\""));

    const std::string elsewhere = temp / "players_file";
    WriteFile(elsewhere, "kept");
    // Works only because the write above has removed the regular file; create_symlink throws when
    // the name is taken.
    fs::create_symlink(elsewhere, legacy);
    OsUtils::WriteReplaceAndRestartScript(target, "", {});
    EXPECT_TRUE(fs::is_symlink(legacy));
    // Removes the link and not the file it points to, which frees the name for the directory and
    // keeps players_file for the last check.
    fs::remove(legacy);
    fs::create_directory(legacy);
    OsUtils::WriteReplaceAndRestartScript(target, "", {});
    EXPECT_TRUE(fs::is_directory(legacy));
    EXPECT_EQ(ReadFile(elsewhere), "kept");
}

TEST(OsUtilsRestartScript, ScriptThatCannotBeWrittenFails) {
    CapturingLogger capture;
    ScopedTempDir temp;
    std::string missingDir = temp / "missing/glr_installer";
    EXPECT_EQ(ErrorOf([&] { OsUtils::WriteReplaceAndRestartScript(missingDir, "", {}); }),
              "Failed to open file \"" + missingDir + ".__restart__.sh\" (error 2: No such file or directory)");
    // A link at the script's name is not written through.
    std::string linked = temp / "glr_installer";
    // /dev/full opens normally and fails only on writing, so a link that was followed would end in
    // a different error from the one expected here.
    fs::create_symlink("/dev/full", linked + ".__restart__.sh");
    EXPECT_EQ(ErrorOf([&] { OsUtils::WriteReplaceAndRestartScript(linked, "", {}); }),
              "Failed to open file \"" + linked + ".__restart__.sh\" (a symbolic link, which is not followed)");
    // A full disk: the open succeeds, the writing does not. A cut-off script must not be started.
    SmallFilesystem disk(1u << 20);
    SKIP_UNLESS_MOUNTED(disk);
    FillUp(disk / "filler");
    std::string fullDisk = disk / "glr_installer";
    EXPECT_EQ(ErrorOf([&] { OsUtils::WriteReplaceAndRestartScript(fullDisk, "", {}); }),
              "Failed to write file \"" + fullDisk + ".__restart__.sh\"");
}

namespace {

// A stand-in executable that records which copy ran, and with which arguments, beside itself.
std::string MarkerProgram(const std::string& which) {
    // Renamed into place, so that a marker seen is a marker written whole.
    return "#!/bin/sh\n{ printf '" + which + "'; for a in \"$@\"; do printf '|%s' \"$a\"; done; } > \"$0.part\" && " +
           "mv -f \"$0.part\" \"$0.marker\"\n";
}

}  // namespace

TEST(OsUtilsRestartScript, RunsForRealWithNastyPaths) {
    CapturingLogger capture;
    ScopedTempDir temp;
    struct Case {
        std::string dirName;
        bool replace;
        std::vector<std::string> arguments;
        // Which copy ran, then each argument after a '|': "new" started with "a b" and "$HOME"
        // leaves "new|a b|$HOME". A word split or expanded by the shell would show up here.
        std::string expectedMarker;
    };
    const Case cases[] = {
        {"plain", false, {}, "old"},
        {"plain replaced", true, {}, "new"},
        {"with space", true, {}, "new"},
        {"double\"quote", true, {}, "new"},
        {"single'quote", false, {}, "old"},
        {"single'quote replaced", true, {}, "new"},
        {"dollar$HOME${PATH}", true, {}, "new"},
        {"back`touch pwned`tick", true, {}, "new"},
        {"all 'of' \"them\" $(touch pwned) `x` \\ ;& | * new\nline",
         true,
         {"a b", "$HOME", "it's", "`x`"},
         "new|a b|$HOME|it's|`x`"},
    };
    // The scripts inherit this working directory, so a "touch pwned" that escaped its quoting
    // would leave its file just where the last check looks.
    std::string runAll = "cd " + ShellQuote(temp.path()) + " && { ";
    for (const Case& c : cases) {
        std::string dir = temp / c.dirName;
        fs::create_directories(dir);
        std::string target = dir + "/glr installer";
        // Executable from the start, because a script that only restarts has no chmod line.
        WriteExecutable(target, MarkerProgram("old"));
        std::string temporary;
        if (c.replace) {
            temporary = target + ".__temp__";
            WriteFile(temporary, MarkerProgram("new"));  // not executable yet: the script must mark it
        }
        std::string script = OsUtils::WriteReplaceAndRestartScript(target, temporary, c.arguments);
        runAll += ShellQuote(script) + " >/dev/null & ";
    }
    // All at once, so their five-second waits overlap.
    runAll += "wait; }";
    int exitCode = -1;
    RunCommand(runAll, &exitCode);
    // A shell's wait without operands returns 0 whatever the jobs returned, so this shows only
    // that the combined command ran. Whether each script worked is told by its marker below.
    ASSERT_EQ(exitCode, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dirName);
        std::string target = temp / c.dirName + "/glr installer";
        ASSERT_TRUE(fs::exists(target + ".marker"));
        EXPECT_EQ(ReadFile(target + ".marker"), c.expectedMarker);
        EXPECT_FALSE(fs::exists(target + ".__temp__"));
        // The new copy was written without the execute bit and mv keeps the mode, so in the
        // replaced cases this bit comes from the script's chmod.
        EXPECT_EQ(ModeOf(target) & 0100, 0100);
    }
    EXPECT_FALSE(fs::exists(temp / "pwned"));
}

// The restart script must not inherit the log file or anything else open. Each way of closing
// runs in a child, so that the test's own descriptors stay open.
TEST(OsUtilsRestartScript, ChildClosesEveryDescriptorButTheStandardOnes) {
    for (bool kernelRange : {true, false}) {
        SCOPED_TRACE(kernelRange ? "close_range" : "listed in /proc/self/fd");
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child reports through its exit code and leaves with _exit, which skips the exit
        // handlers and buffered output it copied from the test process.
        if (child == 0) {
            int pipeFds[2];
            // Descriptors 200 and 900 leave wide gaps, so closing just the first few, or stopping
            // at the first unused number, would be noticed.
            if (pipe(pipeFds) != 0 || dup2(pipeFds[0], 200) != 200 || dup2(pipeFds[1], 900) != 900)
                _exit(2);
            OsUtils::CloseDescriptorsFrom(3, kernelRange);
            for (int fd : {0, 1, 2})
                if (fcntl(fd, F_GETFD) == -1)
                    _exit(3);
            // F_GETFD fails on a closed descriptor, so any success means one survived. The range
            // includes the original pipe ends, both duplicates and whatever was inherited from the
            // test process.
            for (int fd = 3; fd <= 900; fd++)
                if (fcntl(fd, F_GETFD) != -1)
                    _exit(4);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The exit status has a meaning only after a normal exit, not when a signal ended the
        // child.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no descriptors to test with, 3: a standard one closed, "
                                             "4: one left open";
    }
}

TEST(OsUtilsRestartDeathTest, ReplacesAndRestartsAfterTheProcessEnds) {
    // The child must see this test's directory, so it is forked, not started afresh.
    GTEST_FLAG_SET(death_test_style, "fast");
    ScopedTempDir temp;
    std::string dir = temp / "Gloam \"reach\" it's";
    fs::create_directories(dir);
    std::string target = dir + "/glr_installer";
    WriteExecutable(target, MarkerProgram("old"));
    WriteFile(target + ".__temp__", MarkerProgram("new"));
    // The call has to end the forked child with code 0; returning from it would fail the test. The
    // empty pattern accepts any error output.
    EXPECT_EXIT(OsUtils::ReplaceAndRestartExecutable(target, target + ".__temp__", {}), testing::ExitedWithCode(0), "");
    // The child is gone before the swap happens, as the script it left behind is still sleeping,
    // so the marker has to be waited for.
    ASSERT_TRUE(WaitForFile(target + ".marker", 30));
    EXPECT_EQ(ReadFile(target + ".marker"), "new");
    EXPECT_FALSE(fs::exists(target + ".__temp__"));
}
