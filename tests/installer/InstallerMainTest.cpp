#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gui/CommandLine.h"
#include "gui/GuiHelp.h"
#include "support/TestSupport.h"
#include "support/Xvfb.h"

using testing_support::RunCommand;
using testing_support::ScopedTempDir;
using testing_support::ShellQuote;

namespace {

const char HELP_WINDOW[] = "Gloamreach installer: help";
const char MAIN_WINDOW[] = "Gloamreach installer v1\\.10";

struct RunResult {
    int exitCode;
    bool otherWindowShown;
};

// Starts the installer in `directory` on the private display, waits for `window` to appear,
// notes whether `otherWindow` is up too, then closes `window` with Escape as a user would.
RunResult RunInstallerAndClose(const std::string& args, const std::string& directory, const char* window,
                               const char* otherWindow) {
    testing_support::EnsureXvfbDisplay();
    std::string suppressions = std::string(TESTS_SOURCE_DIR) + "/support/lsan.supp";
    std::string script = "cd " + ShellQuote(directory) +
                         " && { LSAN_OPTIONS=print_suppressions=0:suppressions=" + ShellQuote(suppressions) + " " +
                         ShellQuote(GLR_INSTALLER_PATH) + " " + args +
                         " >/dev/null 2>&1 & pid=$!; "
                         "id=$(timeout 20 xdotool search --sync --onlyvisible --name " +
                         ShellQuote(window) +
                         " | head -n 1); "
                         "other=$(xdotool search --onlyvisible --name " +
                         ShellQuote(otherWindow) +
                         "); "
                         "if [ -n \"$id\" ]; then xdotool windowfocus --sync \"$id\" key Escape; else kill $pid; fi; "
                         "wait $pid; echo \"$? ${other:+other}\"; }";
    std::string output = RunCommand("bash -c " + ShellQuote(script));
    RunResult result{-1, false};
    result.exitCode = std::stoi(output);
    result.otherWindowShown = output.find("other") != std::string::npos;
    return result;
}

// The wizard, idle on its first page, closes on a stop signal as on a click of its close button,
// says that nothing was downloaded yet and exits with 128 + the signal.
TEST(InstallerMain, AStopSignalClosesTheIdleWizard) {
    testing_support::EnsureXvfbDisplay();
    const struct {
        const char* name;
        int exitCode;
    } cases[] = {{"TERM", 143}, {"HUP", 129}, {"INT", 130}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir directory, output;
        const std::string out = output.path() + "/out.txt";
        // Once the window is up, the signals are caught: they are in place before it is built.
        const std::string suppressions = std::string(TESTS_SOURCE_DIR) + "/support/lsan.supp";
        const std::string script = "cd " + ShellQuote(directory.path()) +
                                   " && { LSAN_OPTIONS=print_suppressions=0:suppressions=" + ShellQuote(suppressions) +
                                   " " + ShellQuote(GLR_INSTALLER_PATH) + " >" + ShellQuote(out) +
                                   " 2>&1 & pid=$!; id=$(timeout 20 xdotool search --sync --onlyvisible --name " +
                                   ShellQuote(MAIN_WINDOW) + " | head -n 1); if [ -n \"$id\" ]; then kill -" + c.name +
                                   " $pid; else kill -KILL $pid; fi; wait $pid; " + "echo $?; }";
        const std::string code = RunCommand("bash -c " + ShellQuote(script));
        EXPECT_EQ(std::stoi(code), c.exitCode);
        // Its last line: before a log file exists, the log's lines go to standard output too.
        const std::string said = testing_support::ReadFile(out);
        const std::string last = "Interrupted before the download\n";
        EXPECT_TRUE(said.size() >= last.size() && said.compare(said.size() - last.size(), last.size(), last) == 0)
            << said;
    }
}

bool IsEmptyDirectory(const std::string& path) {
    return std::filesystem::is_empty(path);
}

TEST(InstallerMain, RunModesFromTheCommandLine) {
    struct Case {
        const char* args;
        const char* window;  // the one window that must come up
        const char* otherWindow;
    };
    const Case cases[] = {
        {"--help", HELP_WINDOW, MAIN_WINDOW},
        {"--help --unattended", HELP_WINDOW, MAIN_WINDOW},
        {"--unattended --help", HELP_WINDOW, MAIN_WINDOW},
        {"", MAIN_WINDOW, HELP_WINDOW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ScopedTempDir directory;
        RunResult result = RunInstallerAndClose(c.args, directory.path(), c.window, c.otherWindow);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_FALSE(result.otherWindowShown);
        // The help window starts nothing else: no log file, no state.
        if (c.window == HELP_WINDOW) {
            EXPECT_TRUE(IsEmptyDirectory(directory.path()));
        }
    }
}

// Without a display (a terminal over ssh, CI) the help text goes to standard output instead.
TEST(InstallerMain, HelpWithoutADisplayIsPrinted) {
    ScopedTempDir directory;
    int exitCode = -1;
    std::string output = RunCommand("cd " + ShellQuote(directory.path()) + " && env -u DISPLAY " +
                                        ShellQuote(GLR_INSTALLER_PATH) + " --help --unattended",
                                    &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(output, HELP_TEXT);
    EXPECT_TRUE(IsEmptyDirectory(directory.path()));
}

// The installer's own version goes to standard output, with or without a display; nothing
// starts. (--version is the game's version to install.)
TEST(InstallerMain, InstallerVersionIsPrinted) {
    for (bool display : {false, true}) {
        SCOPED_TRACE(display ? "display" : "no display");
        if (display)
            testing_support::EnsureXvfbDisplay();
        ScopedTempDir directory;
        int exitCode = -1;
        std::string output =
            RunCommand("cd " + ShellQuote(directory.path()) + " && " + (display ? "" : "env -u DISPLAY ") +
                           "timeout 20 " + ShellQuote(GLR_INSTALLER_PATH) + " --installer-version",
                       &exitCode);
        EXPECT_EQ(exitCode, 0);
        EXPECT_TRUE(
            std::regex_match(output, std::regex("glr_installer 1\\.10 \\([A-Za-z]+ build, built on [A-Z][a-z]{2} "
                                                "[0-9]{2} [0-9]{4}, (gcc|clang) [^)]+\\)\n")))
            << output;
        EXPECT_TRUE(IsEmptyDirectory(directory.path()));
    }
}

// A mistyped option ends the run before anything starts, with or without --unattended: no
// window, no log file, the offending argument named and the usage on standard error.
TEST(InstallerMain, ArgumentsThatAreNoOptionAreRefused) {
    struct Case {
        const char* args;
        const char* error;
    };
    const Case cases[] = {
        {"--unattended --verison 1.0", "Unknown option --verison"},
        {"--unattended --version=1.0", "Unknown option --version=1.0"},
        {"--HELP", "Unknown option --HELP"},
        {"--help=1", "Unknown option --help=1"},
        {"-h", "Unknown option -h"},
        {"help", "Unknown option help"},
        {"--unattended ''", "Unknown option "},
        {"--unattended --version", "Option --version needs a value"},
        {"--unattended --mirror", "Option --mirror needs a value"},
        {"--unattended --version ''", "Option --version needs a value"},
        // A forgotten value is not a version named after the next option.
        {"--version --unattended", "Option --version needs a value"},
        {"--unattended --version 1.0 --skip-config-dowload", "Unknown option --skip-config-dowload"},
        // Help does not excuse a mistyped neighbour.
        {"--help --bogus", "Unknown option --bogus"},
        {"--installer-version=1", "Unknown option --installer-version=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        for (bool display : {false, true}) {
            SCOPED_TRACE(display ? "display" : "no display");
            if (display)
                testing_support::EnsureXvfbDisplay();
            ScopedTempDir directory;
            ScopedTempDir output;
            std::string stderrFile = output.path() + "/stderr.txt";
            int exitCode = -1;
            std::string out = RunCommand(
                "cd " + ShellQuote(directory.path()) + " && " + (display ? "" : "env -u DISPLAY ") + "timeout 20 " +
                    ShellQuote(GLR_INSTALLER_PATH) + " " + c.args + " 2>" + ShellQuote(stderrFile),
                &exitCode);
            EXPECT_EQ(exitCode, 3);
            EXPECT_EQ(out, "");
            EXPECT_EQ(testing_support::ReadFile(stderrFile), std::string(c.error) + "\n\n" + HELP_TEXT);
            EXPECT_TRUE(IsEmptyDirectory(directory.path()));
        }
    }
}

// The help names every option there is, and every option it names is one: each line that
// begins with '-' lists options, those followed by "{...}" take a value.
TEST(InstallerMain, HelpListsTheOptionsThatExist) {
    std::vector<std::string> named;
    std::istringstream lines(HELP_TEXT);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != '-')
            continue;
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            if (word[0] == '{')
                continue;
            if (word.back() == ',')
                word.pop_back();
            const bool valued = line.find(word + " {") != std::string::npos;
            named.push_back(word);
            std::vector<std::string> args = {"glr_installer", word};
            if (valued)
                args.push_back("1.0");
            std::vector<char*> argv;
            for (std::string& arg : args) argv.push_back(arg.data());
            CommandLine options;
            std::string error;
            EXPECT_TRUE(ParseCommandLine(int(argv.size()), argv.data(), &options, &error)) << word << ": " << error;
        }
    }
    for (const char* option :
         {"--help", "--installer-version", "--unattended", "--version", "-v", "--verbose", "--ignore-space-warning",
          "--mirror", "--no-multipart", "--bitwise", "--force-scan", "--skip-config-download", "--skip-self-update"})
        EXPECT_NE(std::find(named.begin(), named.end(), option), named.end()) << option;
}

}  // namespace
