// Where the running program finds its executable and working directory.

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
#include "installer/PlatformFixtures.h"
#include "platform/ExecutablePath.h"
#include "support/InstallDirFixture.h"
#include "support/KeyValueFiles.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace fs = std::filesystem;

namespace {

// Checks how a program finds its own executable, its name and its working directory. The first
// test starts a separate probe program through bash, because argv[0] and PATH have to differ from
// start to start, and reads the probe's key=value lines back into a map. The other tests call
// OsUtils inside the test process and so touch process-wide state: tests that need another argv[0]
// swap the static OsUtils::_argv0 through a scoped holder that puts the old value back, and the
// tests of SetCwd begin with a ScopedCwd because they move the whole process.
class ScopedArgv0 {
public:
    // The old value is copied in the initializer list, before the body overwrites the static, so
    // the destructor returns to whatever was there at construction.
    explicit ScopedArgv0(const std::string& value) : _old(OsUtils::_argv0) { OsUtils::_argv0 = value; }
    ~ScopedArgv0() { OsUtils::_argv0 = _old; }

private:
    std::string _old;
};

// The probe's "key=value" lines for the keys it prints.
std::map<std::string, std::string> ParseProbeOutput(const std::string& output) {
    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    std::string line;
    // A key counts only at the start of a line and directly before "=". That keeps "path after
    // cd=/x" from being taken for "path", where a space follows the key. Other lines are dropped,
    // and a repeated key keeps its last value.
    while (std::getline(lines, line))
        for (const char* key : {"path", "dir", "name", "path after cd", "error"})
            if (line.rfind(std::string(key) + "=", 0) == 0)
                values[key] = line.substr(strlen(key) + 1);
    return values;
}

}  // namespace

TEST(OsUtilsExecutable, FindsItselfWhateverArgv0AndWorkingDirectory) {
    ScopedTempDir temp;
    // The space in the directory name makes missing quotes show up as a failed start.
    std::string toolsDir = temp / "tools dir";
    fs::create_directories(toolsDir);
    fs::create_directories(temp / "work");
    fs::copy_file(EXECUTABLE_PATH_PROBE, toolsDir + "/probe");
    fs::create_symlink(toolsDir + "/probe", temp / "link");
    // The temporary directory may itself lie behind a symbolic link, so the comparison uses the
    // resolved path.
    std::string expected = fs::canonical(toolsDir + "/probe").string();

    struct Case {
        const char* description;
        std::string command;
        std::string expectedName;
    };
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
        // The command goes to bash by name because "exec -a", which sets a false argv[0], is not
        // part of the plain POSIX shell. The outer ShellQuote keeps the line one argument although
        // it already contains quoted paths.
        std::string output = RunCommand("bash -c " + ShellQuote(c.command), &exitCode);
        ASSERT_EQ(exitCode, 0) << output;
        std::map<std::string, std::string> values = ParseProbeOutput(output);
        // A key the probe did not print reads as an empty string here and fails the comparison.
        EXPECT_EQ(values["path"], expected);
        EXPECT_EQ(values["dir"], fs::canonical(toolsDir).string());
        // The name follows argv[0] while path and dir follow the real file: started through the
        // link, the name is "link" but the path still ends in "tools dir/probe".
        EXPECT_EQ(values["name"], c.expectedName);
        EXPECT_EQ(values["path after cd"], expected);
    }
}

TEST(OsUtilsExecutable, QueriesBeforeInitArgsFailTheAssertion) {
    CapturingLogger capture;
    ScopedArgv0 argv0("");
    // The pattern has to match the whole message, so changing the asserted condition or moving it
    // to another source file means changing this line too.
    const std::regex pattern("Assertion !_argv0\\.empty\\(\\) failed in .*/ExecutablePath\\.cpp on line [0-9]+");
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
    const std::pair<const char*, const char*> cases[] = {
        {"./glr_installer", "glr_installer"},
        {"glr_installer", "glr_installer"},
        {"/games/gloam/glr_installer", "glr_installer"},
        {"../x/../glr installer", "glr installer"},
    };
    for (const auto& [argv0, name] : cases) {
        // The holder lives for one iteration, so the old value is back before the next case sets
        // its own.
        ScopedArgv0 scoped(argv0);
        EXPECT_EQ(OsUtils::GetExecutableName(), name) << argv0;
    }
}

TEST(OsUtilsExecutable, InitArgsStoresArgv0AndLogsIt) {
    CapturingLogger capture;
    // Starting from an empty value shows that the text found afterwards was stored by InitArgs.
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
    WriteFile(temp / "plain/tool", "not executable");
    WriteExecutable(temp / "bin/tool", "#!/bin/sh\n");
    WriteExecutable(temp / "here", "#!/bin/sh\n");
    // The directory "plain" comes first on purpose: its "tool" has no execute permission, so only
    // a lookup that checks for it goes on to bin/tool.
    const std::string searchPath = temp / "plain" + ":" + temp / "bin";

    struct Case {
        std::string argv0, startDir, searchPath, expected;
    };
    // An argv[0] with a slash is not searched for: an absolute one comes back as given, a relative
    // one gets the start directory in front without tidying, so "/games" and "./sub/glr_installer"
    // give "/games/./sub/glr_installer". A bare name that is found nowhere comes back unchanged.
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
    // All four cases lead to this one directory, and GetCwd reports it without the symbolic link.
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
        // Each case starts somewhere other than the target, so a SetCwd that did nothing would
        // fail; "b" exists only as seen from "a".
        fs::current_path(c.startIn);
        // A new logger for each case lets the count below stand for a single call.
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
    // Taken from GetCwd instead of the temporary path, which may be spelled differently from the
    // resolved directory.
    const std::string before = OsUtils::GetCwd();
    for (const std::string& dir : {temp / "missing", temp / "file", temp / "missing/deeper"}) {
        CapturingLogger capture;
        EXPECT_FALSE(OsUtils::SetCwd(dir)) << dir;
        EXPECT_EQ(OsUtils::GetCwd(), before);
        // A refusal logs one line more than a success, so the warning is at index 1.
        ASSERT_EQ(capture.lines.size(), 2u);
        EXPECT_EQ(capture.lines[1].severity, Ferry::sevWarning);
        EXPECT_EQ(capture.lines[1].text, "Suggested CWD is not an existing directory");
    }
}
