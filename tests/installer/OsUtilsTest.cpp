#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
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

#include "ferry/base/StdFilesystem.h"
#include "platform/OsUtils.h"
#include "support/InstallDirFixture.h"
#include "support/KeyValueFiles.h"
#include "support/TestSupport.h"

using testing_support::CapturingLogger;
using testing_support::ErrorOf;
using testing_support::ReadDesktopEntry;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::ScopedCwd;
using testing_support::ScopedEnv;
using testing_support::ScopedTempDir;
using testing_support::ShellQuote;
using testing_support::WriteFile;

namespace fs = std::filesystem;

namespace {

// Swaps the process-wide argv[0] for the length of a scope. Without the restore, a made-up name
// from one test would reach later tests in the same process.
class ScopedArgv0 {
public:
    explicit ScopedArgv0(const std::string& value) : _old(OsUtils::_argv0) { OsUtils::_argv0 = value; }
    ~ScopedArgv0() { OsUtils::_argv0 = _old; }

private:
    std::string _old;
};

// Permission bits including setuid, setgid and sticky, without the file type bits. It returns -1
// when stat fails, a value that no real mode equals. Symbolic links are followed.
int ModeOf(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

void WriteExecutable(const std::string& path, const std::string& contents) {
    WriteFile(path, contents);
    // Replaces the whole mode rather than adding to it, so the result is 0755 whatever the umask
    // gave the new file.
    fs::permissions(path, fs::perms(0755));
}

// Polls ten times a second on the steady clock, so a change of the system time cannot shorten or
// stretch the wait. True means the file exists, not that its contents are complete.
bool WaitForFile(const std::string& path, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The probe's "key=value" lines for the keys it prints.
std::map<std::string, std::string> ParseProbeOutput(const std::string& output) {
    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    std::string line;
    // The "=" is part of the comparison, which keeps "path" from matching a "path after cd=" line.
    // Lines with other keys are dropped, and a key that was not printed later reads as an empty
    // string through operator[].
    while (std::getline(lines, line))
        for (const char* key : {"path", "dir", "name", "path after cd", "error"})
            if (line.rfind(std::string(key) + "=", 0) == 0)
                values[key] = line.substr(strlen(key) + 1);
    return values;
}

}  // namespace

// ---------------------------------------------------------------- executable location

TEST(OsUtilsExecutable, FindsItselfWhateverArgv0AndWorkingDirectory) {
    ScopedTempDir temp;
    std::string toolsDir = temp / "tools dir";
    fs::create_directories(toolsDir);
    fs::create_directories(temp / "work");
    fs::copy_file(EXECUTABLE_PATH_PROBE, toolsDir + "/probe");
    fs::create_symlink(toolsDir + "/probe", temp / "link");
    // Canonical, because the temporary directory may itself be reached through a symbolic link,
    // while the expected answer is the resolved location of the file.
    std::string expected = fs::canonical(toolsDir + "/probe").string();

    struct Case {
        const char* description;
        std::string command;
        std::string expectedName;
    };
    // The resolved path is the same in all four cases, while the name follows argv[0]: starting
    // through the link gives "link", and exec -a gives "no-such-name" although no such file
    // exists. The space in "tools dir" tests quoting along the way.
    const Case cases[] = {
        {"relative argv[0] from another directory", "cd " + ShellQuote(temp / "work") + " && '../tools dir/probe'",
         "probe"},
        {"bare name found through PATH",
         "cd " + ShellQuote(temp / "work") + " && PATH=" + ShellQuote(toolsDir) + ":\"$PATH\" probe", "probe"},
        {"started through a symbolic link", "cd " + ShellQuote(temp.path()) + " && ./link", "link"},
        {"argv[0] that names no file",
         "cd " + ShellQuote(temp / "work") + " && exec -a no-such-name " + ShellQuote(toolsDir + "/probe"),
         "no-such-name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        int exitCode = -1;
        // Runs under bash explicitly because exec -a is not available in every sh. The command
        // already contains quoted paths and is quoted once more as a single argument for the outer
        // shell.
        std::string output = RunCommand("bash -c " + ShellQuote(c.command), &exitCode);
        ASSERT_EQ(exitCode, 0) << output;
        std::map<std::string, std::string> values = ParseProbeOutput(output);
        EXPECT_EQ(values["path"], expected);
        EXPECT_EQ(values["dir"], fs::canonical(toolsDir).string());
        EXPECT_EQ(values["name"], c.expectedName);
        EXPECT_EQ(values["path after cd"], expected);
    }
}

TEST(OsUtilsExecutable, QueriesBeforeInitArgsFailTheAssertion) {
    CapturingLogger capture;
    // An empty argv[0] is the state before InitArgs has run, and it is what the assertion tests
    // for.
    ScopedArgv0 argv0("");
    // A pattern instead of a fixed string, since the source directory and the line number vary
    // between checkouts and edits.
    const std::regex pattern("Assertion !_argv0\\.empty\\(\\) failed in .*/OsUtils\\.cpp on line [0-9]+");
    for (const std::function<void()>& query : std::vector<std::function<void()>>{
             [] { OsUtils::GetExecutablePath(); },
             [] { OsUtils::GetExecutableDir(); },
             [] { OsUtils::GetExecutableName(); },
         }) {
        std::string error = ErrorOf(query);
        EXPECT_TRUE(std::regex_match(error, pattern)) << error;
    }
}

TEST(OsUtilsExecutable, NameIsTheFilePartOfArgv0AsGiven) {
    // None of these files needs to exist: the name is cut from the text after the last slash, so
    // "../x/../glr installer" gives "glr installer" without any path being resolved.
    const std::pair<const char*, const char*> cases[] = {
        {"./glr_installer", "glr_installer"},
        {"glr_installer", "glr_installer"},
        {"/games/gloam/glr_installer", "glr_installer"},
        {"../x/../glr installer", "glr installer"},
    };
    for (const auto& [argv0, name] : cases) {
        ScopedArgv0 scoped(argv0);
        EXPECT_EQ(OsUtils::GetExecutableName(), name) << argv0;
    }
}

TEST(OsUtilsExecutable, InitArgsStoresArgv0AndLogsIt) {
    CapturingLogger capture;
    // InitArgs overwrites the global value, so this guard is needed for its restoring destructor
    // as much as for the empty start.
    ScopedArgv0 scoped("");
    OsUtils::InitArgs("./glr_installer");
    EXPECT_EQ(OsUtils::_argv0, "./glr_installer");
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].severity, Ferry::sevDebug);
    EXPECT_EQ(capture.lines[0].text, "Save command line of current process: \"./glr_installer\"");
    // The test binary itself, wherever it was started from.
    EXPECT_EQ(OsUtils::GetExecutablePath(), fs::canonical("/proc/self/exe").string());
}

TEST(OsUtilsExecutable, FallbackLookupFromArgv0) {
    ScopedTempDir temp;
    fs::create_directories(temp / "plain");
    fs::create_directories(temp / "bin");
    // This directory comes first in the search path and has a file of the right name but without
    // execute permission, so a lookup that tests mere existence would stop at the wrong one.
    WriteFile(temp / "plain/tool", "not executable");
    WriteExecutable(temp / "bin/tool", "#!/bin/sh\n");
    WriteExecutable(temp / "here", "#!/bin/sh\n");
    const std::string searchPath = temp / "plain" + ":" + temp / "bin";

    struct Case {
        std::string argv0, startDir, searchPath, expected;
    };
    // A name with a slash is never searched for: an absolute one comes back as it is, and a
    // relative one is joined to the start directory without being normalised or checked, so
    // "./sub/glr_installer" from "/games" keeps its "/./". A bare name goes through the search
    // path, and one that is not found is returned unchanged.
    const Case cases[] = {
        {"/opt/glr/glr_installer", temp.path(), searchPath, "/opt/glr/glr_installer"},
        {"./sub/glr_installer", "/games", searchPath, "/games/./sub/glr_installer"},
        {"tool", "/games", searchPath, temp / "bin/tool"},               // skips the non-executable match
        {"here", temp.path(), searchPath + ":", temp.path() + "/here"},  // empty element: start directory
        {"missing", temp.path(), searchPath, "missing"},
        {"tool", temp.path(), "", "tool"},  // empty PATH: only the start directory, which has none
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OsUtils::FindExecutableFromArgv0(c.argv0, c.startDir, c.searchPath), c.expected) << c.argv0;
    }
}

// ---------------------------------------------------------------- working directory

TEST(OsUtilsCwd, SetCwdChangesAndConfirms) {
    ScopedCwd restoreCwd;
    ScopedTempDir temp;
    fs::create_directories(temp / "a/b");
    fs::create_directory_symlink(temp / "a/b", temp / "linked");
    // The four cases below lead to this one directory, so a single resolved path serves as the
    // expected result for each, including the one that enters through the link.
    const std::string canonicalB = fs::canonical(temp / "a/b").string();

    struct Case {
        const char* description;
        std::string startIn, dir;
    };
    const Case cases[] = {
        {"absolute", "/", temp / "a/b"},
        {"trailing slash", "/", temp / "a/b/"},
        {"relative", temp / "a", "b"},
        {"through a symbolic link", "/", temp / "linked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // Sets the starting point anew for each case. The relative "b" only resolves from within
        // "a", and the others start at "/" so that a call that does nothing cannot pass by still
        // being in the directory of the case before.
        fs::current_path(c.startIn);
        // A fresh logger per round, so that exactly one line can be demanded: the announcement,
        // with no warning after it.
        CapturingLogger capture;
        EXPECT_TRUE(OsUtils::SetCwd(c.dir));
        EXPECT_EQ(OsUtils::GetCwd(), canonicalB);
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0].severity, Ferry::sevDebug);
        EXPECT_EQ(capture.lines[0].text, "Setting CWD to \"" + c.dir + "\"");
    }
}

TEST(OsUtilsCwd, SetCwdRefusesWhatIsNoDirectory) {
    ScopedCwd restoreCwd;
    ScopedTempDir temp;
    WriteFile(temp / "file", "x");
    fs::current_path(temp.path());
    const std::string before = OsUtils::GetCwd();
    // Three ways to be no directory: a missing name, a plain file, and a path whose parent is
    // missing too. After each the working directory must be where it was.
    for (const std::string& dir : {temp / "missing", temp / "file", temp / "missing/deeper"}) {
        CapturingLogger capture;
        EXPECT_FALSE(OsUtils::SetCwd(dir)) << dir;
        EXPECT_EQ(OsUtils::GetCwd(), before);
        // The first line is the announcement that a successful call also logs; the warning follows
        // it.
        ASSERT_EQ(capture.lines.size(), 2u);
        EXPECT_EQ(capture.lines[1].severity, Ferry::sevWarning);
        EXPECT_EQ(capture.lines[1].text, "Suggested CWD is not an existing directory");
    }
}

// ---------------------------------------------------------------- permissions and space

TEST(OsUtilsFiles, MarkAsExecutableAddsExecuteForEveryone) {
    CapturingLogger capture;
    ScopedTempDir temp;
    // Each result is the starting mode with 0111 added and nothing else altered: 0600 becomes
    // 0711, 0750 becomes 0751, and 0755 stays. In 04600 to 04711 the setuid bit has to survive.
    const std::pair<int, int> cases[] = {{0644, 0755}, {0600, 0711}, {0750, 0751}, {0755, 0755}, {04600, 04711}};
    for (const auto& [before, after] : cases) {
        std::string path = temp / "file";
        WriteFile(path, "x");
        // The rounds share one path, so the starting mode is set explicitly instead of relying on
        // the umask or on what the previous round left.
        ASSERT_EQ(chmod(path.c_str(), mode_t(before)), 0);
        OsUtils::MarkAsExecutable(path);
        EXPECT_EQ(ModeOf(path), after) << std::oct << before;
    }
    EXPECT_EQ(capture.lines.back().text, "Marking \"" + temp / "file" + "\" as executable");
}

TEST(OsUtilsFiles, MarkAsExecutableOfMissingFileFails) {
    CapturingLogger capture;
    ScopedTempDir temp;
    EXPECT_EQ(ErrorOf([&] { OsUtils::MarkAsExecutable(temp / "missing"); }),
              "Could not mark file as executable: " + temp / "missing");
}

TEST(OsUtilsFiles, AvailableDiskSpaceOfARealDirectory) {
    ScopedTempDir temp;
    struct statvfs info;
    ASSERT_EQ(statvfs(temp.path().c_str(), &info), 0);
    // f_bavail counts the blocks open to unprivileged users, which can be fewer than the free
    // blocks, and its unit is f_frsize, not f_bsize.
    const uint64_t reference = uint64_t(info.f_bavail) * info.f_frsize;
    const uint64_t measured = OsUtils::GetAvailableDiskSpace(temp.path());
    // Other processes write to the same disk meanwhile.
    const uint64_t tolerance = uint64_t(256) << 20;
    // The tolerance of 256 MiB is added on one side or the other rather than subtracted. These are
    // unsigned numbers, and reference minus tolerance would wrap to a huge value on a disk with
    // less than 256 MiB left.
    EXPECT_LE(measured, reference + tolerance);
    EXPECT_GE(measured + tolerance, reference);
    const uint64_t viaDot = OsUtils::GetAvailableDiskSpace(temp / ".");
    EXPECT_LE(viaDot, reference + tolerance);
    EXPECT_GE(viaDot + tolerance, reference);
}

TEST(OsUtilsFiles, AvailableDiskSpaceOfMissingPathThrowsTheWrapperError) {
    ScopedTempDir temp;
    // Caught by hand because the type matters as well as the text: an exception of another type
    // would not enter this handler, and the test would fail.
    try {
        OsUtils::GetAvailableDiskSpace(temp / "missing");
        FAIL() << "no error";
    } catch (const stdext::filesystem_error& e) {
        EXPECT_EQ(std::string(e.what()), "filesystem error: cannot get free space: No such file or directory [" +
                                             temp / "missing" + "]: No such file or directory");
    }
}

namespace {

// Files of every kind CanModifyFiles meets; "readonly" only where the file system can refuse writes.
class CanModifyFilesTest : public testing::Test {
protected:
    void SetUp() override {
        WriteFile(temp / "writable", "contents");
        fs::create_directory(temp / "dir");
    }
    // An immutable file cannot be deleted, not even by root, so the flag must be cleared before
    // the temporary directory is removed. TearDown runs before the fixture's members are
    // destroyed, which gives that order.
    void TearDown() override {
        if (_immutable)
            RunCommand("chattr -i " + ShellQuote(temp / "readonly") + " 2>&1");
    }

    // False when this file system and user cannot make a file that refuses writes.
    bool MakeReadOnlyFile() {
        std::string path = temp / "readonly";
        WriteFile(path, "contents");
        // Mode 0444 is enough to refuse writes for an ordinary user. Root ignores mode bits, so
        // for root the file also needs the immutable attribute, which not every file system
        // supports and which may be denied in a container.
        chmod(path.c_str(), 0444);
        if (geteuid() != 0)
            return true;
        int exitCode = -1;
        RunCommand("chattr +i " + ShellQuote(path) + " 2>&1", &exitCode);
        // Set only when chattr succeeded, so TearDown undoes the attribute exactly when there is
        // one to undo.
        _immutable = exitCode == 0;
        return _immutable;
    }

    ScopedTempDir temp;

private:
    bool _immutable = false;
};

}  // namespace

TEST_F(CanModifyFilesTest, MissingWritableAndDirectories) {
    struct Case {
        std::vector<std::string> files;
        bool missingAllowed;
        std::string expected;
    };
    // An empty result means that every file can be modified, which holds for an empty list too.
    // Otherwise the text names the first problem in list order: with "missing1" and "missing2"
    // both absent, only "missing1" is reported. With missingAllowed an absent file is passed over
    // and the check goes on, so the directory behind it is still found.
    const Case cases[] = {
        {{}, false, ""},
        {{temp / "writable"}, false, ""},
        {{temp / "writable", temp / "missing"}, false, "File " + temp / "missing" + " does not exist"},
        {{temp / "missing", temp / "writable"}, true, ""},
        {{temp / "missing", temp / "dir"}, true, "File " + temp / "dir" + " cannot be modified"},
        {{temp / "missing1", temp / "missing2"}, false, "File " + temp / "missing1" + " does not exist"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OsUtils::CanModifyFiles(c.files, c.missingAllowed), c.expected);
    }
    // Opening for appending must neither change nor create anything.
    EXPECT_EQ(ReadFile(temp / "writable"), "contents");
    EXPECT_FALSE(fs::exists(temp / "missing"));
}

TEST_F(CanModifyFilesTest, ReadOnlyFiles) {
    if (!MakeReadOnlyFile())
        GTEST_SKIP() << "this file system cannot make a file immutable (chattr +i), and root ignores mode bits";
    const std::string readOnly = temp / "readonly";
    // A file that can be modified does not end the check, so the read-only one behind it is still
    // reported.
    EXPECT_EQ(OsUtils::CanModifyFiles({temp / "writable", readOnly}, false),
              "File " + readOnly + " cannot be modified");
    EXPECT_EQ(OsUtils::CanModifyFiles({temp / "missing", readOnly}, true), "File " + readOnly + " cannot be modified");
    // The first problem wins, even when a later file is read-only.
    EXPECT_EQ(OsUtils::CanModifyFiles({temp / "missing", readOnly}, false),
              "File " + temp / "missing" + " does not exist");
    EXPECT_EQ(ReadFile(readOnly), "contents");
}

// ---------------------------------------------------------------- replace-and-restart script

TEST(OsUtilsRestartScript, ScriptPathAndText) {
    // The script's name has no dot before "__temp__", while the waiting replacement is called
    // "glr_installer.__temp__" with one. The two can therefore lie side by side in the same
    // directory.
    EXPECT_EQ(OsUtils::GetBatchForReplaceAndRestartExecutable("/games/glr_installer"),
              "/games/glr_installer__temp__.cmd");

    struct Case {
        const char* description;
        std::string temporary;
        std::vector<std::string> arguments;
        std::string expected;
    };
    // An empty temporary path leaves out the mv, the chmod and the "updated" message, so the
    // script just waits and starts the program. Each argument gets single quotes of its own; a
    // quote inside closes them, adds an escaped quote and opens them again, so it's becomes
    // 'it'\''s'. The last line has no newline at its end.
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
    // Neither the target nor its replacement exists here. Writing the script does not depend on
    // them, because it is not run in this test.
    std::string script = OsUtils::WriteReplaceAndRestartScript(target, target + ".__temp__", {"--x"});
    EXPECT_EQ(script, target + "__temp__.cmd");
    EXPECT_EQ(ReadFile(script), OsUtils::ComposeReplaceAndRestartScript(target, target + ".__temp__", {"--x"}));
    // The script is started directly by its path, so the execute bits are checked for owner, group
    // and others.
    EXPECT_EQ(ModeOf(script) & 0111, 0111);
    EXPECT_TRUE(
        capture.Contains("Restarting executable \"" + target + "\" from \"" + target + ".__temp__\" (arguments: --x)"));
    EXPECT_TRUE(capture.Contains("Creating updating batch/shell file \"" + script + "\""));
}

TEST(OsUtilsRestartScript, ScriptThatCannotBeWrittenFails) {
    CapturingLogger capture;
    ScopedTempDir temp;
    std::string missingDir = temp / "missing/glr_installer";
    EXPECT_EQ(ErrorOf([&] { OsUtils::WriteReplaceAndRestartScript(missingDir, "", {}); }),
              "Failed to open file \"" + missingDir + "__temp__.cmd\" (error 2: No such file or directory)");
    // A full disk: the open succeeds, the writing does not. A cut-off script must not be started.
    std::string fullDisk = temp / "glr_installer";
    // The link sits where the script will be written. Opening it works, but /dev/full answers
    // every write with "no space left", which gives a full disk without filling one.
    fs::create_symlink("/dev/full", fullDisk + "__temp__.cmd");
    EXPECT_EQ(ErrorOf([&] { OsUtils::WriteReplaceAndRestartScript(fullDisk, "", {}); }),
              "Failed to write file \"" + fullDisk + "__temp__.cmd\"");
}

namespace {

// A stand-in executable that records which copy ran, and with which arguments, beside itself.
std::string MarkerProgram(const std::string& which) {
    // The bar before each argument makes word boundaries visible: one argument "a b" gives "|a b",
    // while two give "|a|b". The word passed in ends up inside single quotes as a printf format,
    // so it must contain neither a quote nor a percent sign. The shell creates the marker before
    // anything is printed into it, so an early reader can find it empty.
    return "#!/bin/sh\n{ printf '" + which + "'; for a in \"$@\"; do printf '|%s' \"$a\"; done; } > \"$0.marker\"\n";
}

}  // namespace

TEST(OsUtilsRestartScript, RunsForRealWithNastyPaths) {
    CapturingLogger capture;
    ScopedTempDir temp;
    struct Case {
        std::string dirName;
        bool replace;
        std::vector<std::string> arguments;
        std::string expectedMarker;
    };
    // The directory names hold characters that a shell would expand, split or run if the script
    // quoted them wrongly. They must differ from one another, since the scripts run at the same
    // time and each leaves its marker in its own directory. "old" is expected where nothing is
    // replaced, "new" where the replacement was moved in first.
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
    // The working directory is the temporary one, so a "touch pwned" that slipped through the
    // quoting would create its file exactly where the last check looks for it.
    std::string runAll = "cd " + ShellQuote(temp.path()) + " && { ";
    for (const Case& c : cases) {
        std::string dir = temp / c.dirName;
        fs::create_directories(dir);
        std::string target = dir + "/glr installer";
        WriteExecutable(target, MarkerProgram("old"));
        std::string temporary;
        if (c.replace) {
            temporary = target + ".__temp__";
            WriteFile(temporary, MarkerProgram("new"));  // not executable yet: the script must mark it
        }
        std::string script = OsUtils::WriteReplaceAndRestartScript(target, temporary, c.arguments);
        // Each script goes to the background with its output dropped, so that its echo lines do
        // not mix into the command's result.
        runAll += ShellQuote(script) + " >/dev/null & ";
    }
    // All at once, so their five-second waits overlap.
    runAll += "wait; }";
    int exitCode = -1;
    RunCommand(runAll, &exitCode);
    // A plain wait returns 0 whatever the scripts returned, so this only shows that the launching
    // shell itself worked. Success of the individual scripts is read from the markers.
    ASSERT_EQ(exitCode, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dirName);
        std::string target = temp / c.dirName + "/glr installer";
        ASSERT_TRUE(fs::exists(target + ".marker"));
        EXPECT_EQ(ReadFile(target + ".marker"), c.expectedMarker);
        // The replacement must have been moved, not copied. For the cases without one this holds
        // from the start.
        EXPECT_FALSE(fs::exists(target + ".__temp__"));
        // For the replaced programs this bit has to come from the script, as the new copy was
        // written as an ordinary file.
        EXPECT_EQ(ModeOf(target) & 0100, 0100);
    }
    EXPECT_FALSE(fs::exists(temp / "pwned"));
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
    // The statement runs in a forked child that must exit with code 0, while this process carries
    // on; the empty pattern accepts whatever the child prints to its error output. The replacing
    // happens after the child is gone.
    EXPECT_EXIT(OsUtils::ReplaceAndRestartExecutable(target, target + ".__temp__", {}), testing::ExitedWithCode(0), "");
    // The script sleeps for five seconds before it acts; 30 leaves room for a slow machine.
    ASSERT_TRUE(WaitForFile(target + ".marker", 30));
    // The marker may be seen before its writer has finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ReadFile(target + ".marker"), "new");
    EXPECT_FALSE(fs::exists(target + ".__temp__"));
}

// ---------------------------------------------------------------- desktop entries

namespace {

// Undoes the string escapes of a desktop entry in one pass, so two backslashes followed by s give
// a backslash and an s, not a backslash and a space. An escape without a special meaning yields
// the character itself, and a lone backslash at the very end is kept.
std::string UnescapeDesktopValue(const std::string& value) {
    std::string result;
    for (size_t i = 0; i < value.size(); i++) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            result += value[i];
            continue;
        }
        char next = value[++i];
        result += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
    }
    return result;
}

// The arguments of an Exec value (already string-unescaped), as a launcher reads them.
std::vector<std::string> SplitExec(const std::string& exec) {
    std::vector<std::string> args;
    std::string current;
    // hasArg tells an empty quoted argument from no argument at all: a pair of quotes with nothing
    // between them counts as one empty word, while repeated spaces add nothing.
    bool inQuotes = false, hasArg = false;
    for (size_t i = 0; i < exec.size(); i++) {
        char c = exec[i];
        char next = i + 1 < exec.size() ? exec[i + 1] : '\0';
        // Tested before the quoting state, so a doubled percent sign becomes one both inside and
        // outside quotes: "100%%" is read as 100%. A single percent sign is passed through as an
        // ordinary character.
        if (c == '%' && next == '%') {
            current += '%';
            hasArg = true;
            i++;
        } else if (inQuotes) {
            // Within quotes a backslash escapes just these four characters; before any other it
            // stands for itself and is kept.
            if (c == '\\' && (next == '"' || next == '`' || next == '$' || next == '\\')) {
                current += next;
                i++;
            } else if (c == '"') {
                inQuotes = false;
            } else {
                current += c;
            }
        } else if (c == ' ') {
            if (hasArg)
                args.push_back(current);
            current.clear();
            hasArg = false;
        } else if (c == '"') {
            inQuotes = true;
            hasArg = true;
        } else {
            current += c;
            hasArg = true;
        }
    }
    // The last word has no space after it to push it, so it is added here.
    if (hasArg)
        args.push_back(current);
    return args;
}

// A home of its own and a working directory to come back to.
class DesktopEntryTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(home + "/Desktop");
    }

    // The executable and the icon are given relative to the installation directory, and the third
    // value serves as both the displayed name and the file name, "Gloamreach.desktop".
    OsUtils::ShortcutInfo GameShortcut(const std::string& installDir) {
        return {installDir, "gloamreach.x64", "Gloamreach", "GLR_icon.ico", "Gloamreach: Shadows Over the Old Quarter"};
    }

    // The order of these members matters. home is built from temp, and _home takes its pointer
    // from home, so each must come after the one it uses. Destruction runs the other way round,
    // which restores the working directory and the environment before the temporary directory
    // goes.
    ScopedTempDir temp;
    std::string home = temp / "home";
    ScopedEnv _home{"HOME", home.c_str()};
    // Unset, so that a value from the developer's own session cannot lead the lookup away from the
    // test's home.
    ScopedEnv _configHome{"XDG_CONFIG_HOME", nullptr};
    ScopedCwd _cwd;
    CapturingLogger capture;
};

}  // namespace

TEST_F(DesktopEntryTest, PlainEntryText) {
    fs::create_directories(temp / "games/gloam");
    fs::current_path(temp / "games");
    // A relative installation directory on purpose: the entry must hold absolute paths, since a
    // launcher starts from a working directory of its own. With "games" as the current directory,
    // "gloam" has to come out as the full path in installDir.
    OsUtils::ShortcutInfo info = GameShortcut("gloam");
    const std::string installDir = temp / "games/gloam";

    struct Case {
        const char* description;
        std::string iconPath, expectedIcon;
    };
    const Case cases[] = {
        {"relative icon: relative to the working directory of the entry", "GLR_icon.ico", installDir + "/GLR_icon.ico"},
        {"absolute icon is kept", "/usr/share/icons/glr.png", "/usr/share/icons/glr.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        info.iconPath = c.iconPath;
        OsUtils::CreateShortcut(info);  // the second round overwrites the first
        const std::string file = home + "/Desktop/Gloamreach.desktop";
        EXPECT_EQ(ReadFile(file),
                  "[Desktop Entry]\n"
                  "Version=1.1\n"
                  "Type=Application\n"
                  "Name=Gloamreach\n"
                  "Comment=Gloamreach: Shadows Over the Old Quarter\n"
                  "TryExec=" +
                      installDir + "/gloamreach.x64\nExec=" + installDir + "/gloamreach.x64\nPath=" + installDir +
                      "\nIcon=" + c.expectedIcon +
                      "\n"
                      "Categories=Game;ActionGame\n"
                      "Terminal=false\n"
                      "PrefersNonDefaultGPU=true\n");
        // The entry file itself must be executable for owner, group and others, besides having the
        // right text.
        EXPECT_EQ(ModeOf(file) & 0111, 0111);
        EXPECT_TRUE(OsUtils::IfShortcutExists("Gloamreach"));
    }
    EXPECT_TRUE(capture.Contains("Shortcut to gloamreach.x64 is going to be created"));
    EXPECT_TRUE(capture.Contains("Saving shortcut to " + home + "/Desktop/Gloamreach.desktop"));
}

TEST_F(DesktopEntryTest, GoesToTheUserDesktopFolder) {
    struct Case {
        const char* description;
        const char* userDirs;  // nullptr: no user-dirs.dirs
        bool inXdgConfigHome;
        std::string expectedDir;
    };
    const std::string absolute = temp / "elsewhere/Bureau";
    // Values count only when they are quoted and begin with $HOME or a slash; otherwise the result
    // falls back to the Desktop folder under home. So "Desktop2" is ignored, and so is a value
    // that lacks its closing quote, while a later valid line replaces an earlier one.
    // XDG_DESKTOP_DIRX checks that the whole variable name is compared, not just its beginning.
    const Case cases[] = {
        {"no user-dirs.dirs", nullptr, false, home + "/Desktop"},
        {"localised folder under HOME",
         "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
         "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
         false, home + "/Schreibtisch"},
        {"from XDG_CONFIG_HOME", "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n", true, home + "/Escritorio"},
        {"absolute folder", nullptr, false, absolute},  // filled in below
        {"escaped quote and spaces around", "  XDG_DESKTOP_DIR = \"$HOME/My \\\"Desk\\\"\"\n", false,
         home + "/My \"Desk\""},
        {"the home folder itself", "XDG_DESKTOP_DIR=\"$HOME\"\n", false, home},
        {"last line wins", "XDG_DESKTOP_DIR=\"$HOME/First\"\nXDG_DESKTOP_DIR=\"$HOME/Second\"\n", false,
         home + "/Second"},
        {"relative value is ignored", "XDG_DESKTOP_DIR=\"Desktop2\"\n", false, home + "/Desktop"},
        {"unquoted value is ignored", "XDG_DESKTOP_DIR=$HOME/Other\n", false, home + "/Desktop"},
        {"unterminated value is ignored", "XDG_DESKTOP_DIR=\"$HOME/Other\n", false, home + "/Desktop"},
        {"other variable that starts alike", "XDG_DESKTOP_DIRX=\"$HOME/Other\"\n", false, home + "/Desktop"},
    };
    // The path is known only at run time and the table holds plain pointers, so this string
    // supplies the text for the absolute case. It is declared outside the loop to keep the pointer
    // valid while it is used.
    const std::string absoluteUserDirs = "XDG_DESKTOP_DIR=\"" + absolute + "\"\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::string configDir = c.inXdgConfigHome ? temp / "xdgconfig" : home + "/.config";
        // Both possible configuration folders are emptied first; a user-dirs.dirs left by the
        // previous case would otherwise decide this one.
        fs::remove_all(home + "/.config");
        fs::remove_all(temp / "xdgconfig");
        fs::create_directories(configDir);
        // Overrides the fixture's setting for one round. Passing nullptr unsets the variable, and
        // the lookup then uses .config under home.
        ScopedEnv configHome("XDG_CONFIG_HOME", c.inXdgConfigHome ? configDir.c_str() : nullptr);
        const char* userDirs = c.expectedDir == absolute ? absoluteUserDirs.c_str() : c.userDirs;
        if (userDirs)
            WriteFile(configDir + "/user-dirs.dirs", userDirs);
        // The desktop folder has to exist beforehand, because creating a shortcut does not create
        // the folder for it.
        fs::create_directories(c.expectedDir);
        std::string file = c.expectedDir + "/Gloamreach.desktop";
        // Several cases share the same Desktop folder, so a shortcut from an earlier round would
        // spoil the check that none exists yet. Removing a file that is not there is no error.
        fs::remove(file);

        EXPECT_EQ(OsUtils::GetDesktopDir(), c.expectedDir);
        EXPECT_FALSE(OsUtils::IfShortcutExists("Gloamreach"));
        OsUtils::CreateShortcut(GameShortcut(temp / "games"));
        EXPECT_TRUE(fs::is_regular_file(file));
        EXPECT_TRUE(OsUtils::IfShortcutExists("Gloamreach"));
    }
}

TEST_F(DesktopEntryTest, FailuresNameTheCause) {
    {
        // The block limits the missing HOME to these two checks; the ones after it need the test's
        // home again.
        ScopedEnv noHome("HOME", nullptr);
        EXPECT_EQ(ErrorOf([] { OsUtils::IfShortcutExists("Gloamreach"); }), "Environment variable HOME not defined");
        EXPECT_EQ(ErrorOf([&] { OsUtils::CreateShortcut(GameShortcut(temp / "games")); }),
                  "Environment variable HOME not defined");
    }
    // With the entry's path linked to /dev/full, opening succeeds and writing fails, which must
    // give a different message from a failed open.
    fs::create_symlink("/dev/full", home + "/Desktop/Gloamreach.desktop");
    EXPECT_EQ(ErrorOf([&] { OsUtils::CreateShortcut(GameShortcut(temp / "games")); }),
              "Failed to write file \"" + home + "/Desktop/Gloamreach.desktop\"");
    // Removes the folder together with the link in it, not the device behind the link. Asking for
    // a shortcut is then simply answered with false, while creating one is an error.
    fs::remove_all(home + "/Desktop");
    EXPECT_FALSE(OsUtils::IfShortcutExists("Gloamreach"));
    EXPECT_EQ(ErrorOf([&] { OsUtils::CreateShortcut(GameShortcut(temp / "games")); }),
              "Failed to open file \"" + home + "/Desktop/Gloamreach.desktop\" (error 2: No such file or directory)");
}

TEST_F(DesktopEntryTest, NastyInstallPathIsQuotedAndValid) {
    // Combines characters that are special to a shell, to the Exec quoting rules or to the string
    // escapes, including a percent sign, a backslash and a tab.
    const std::string installDir = temp / "Games 'n' \"more\" $HOME `id` back\\slash 100% ;&|<>~*?#()\ttab";
    fs::create_directories(installDir);
    OsUtils::CreateShortcut(GameShortcut(installDir));
    const std::string file = home + "/Desktop/Gloamreach.desktop";

    int exitCode = -1;
    std::string complaints = RunCommand("desktop-file-validate " + ShellQuote(file) + " 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 0);
    // The output must be empty as well, so a mere warning fails the test even if the exit code
    // stays 0.
    EXPECT_EQ(complaints, "");

    std::map<std::string, std::string> entry = ReadDesktopEntry(file);
    const std::string executable = installDir + "/gloamreach.x64";
    // Exec is encoded twice, so it is decoded twice: first the string escapes, then the quoting.
    // Two backslashes and a dollar sign in the file become one backslash and a dollar sign, and
    // then just the dollar sign. TryExec, Path and Icon carry string escapes only, so quotes or
    // doubled percent signs in them would be taken literally and fail the comparison.
    EXPECT_EQ(SplitExec(UnescapeDesktopValue(entry["Exec"])), std::vector<std::string>{executable});
    EXPECT_EQ(UnescapeDesktopValue(entry["TryExec"]), executable);
    EXPECT_EQ(UnescapeDesktopValue(entry["Path"]), installDir);
    EXPECT_EQ(UnescapeDesktopValue(entry["Icon"]), installDir + "/GLR_icon.ico");
}

TEST_F(DesktopEntryTest, LauncherStartsTheGameFromANastyPath) {
    if (RunCommand("command -v gio").empty())
        GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
    // No '%': the launcher looks for the program before it undoes the '%%' escape.
    const std::string installDir = temp / "Games 'n' \"more\" $HOME `id` back\\slash ;&|<>~*?#()";
    fs::create_directories(installDir);
    WriteExecutable(installDir + "/gloamreach.x64", "#!/bin/sh\npwd > \"$0.marker\"\n");
    OsUtils::CreateShortcut(GameShortcut(installDir));

    int exitCode = -1;
    std::string output =
        RunCommand("gio launch " + ShellQuote(home + "/Desktop/Gloamreach.desktop") + " 2>&1", &exitCode);
    ASSERT_EQ(exitCode, 0) << output;
    const std::string marker = installDir + "/gloamreach.x64.marker";
    // A zero exit code from gio does not mean that the game has finished, hence the wait for the
    // marker and the short pause before reading it.
    ASSERT_TRUE(WaitForFile(marker, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ReadFile(marker), fs::canonical(installDir).string() + "\n");
}

TEST(OsUtilsHooks, NothingToDoOnLinux) {
    EXPECT_FALSE(OsUtils::HasElevatedPrivilegesWindows());
    // These calls have nothing to compare. They pass by returning normally with a null handle, for
    // a fraction as well as for the negative value.
    OsUtils::ShowSystemProgress(nullptr, 0.5);
    OsUtils::ShowSystemProgress(nullptr, -1);
}
