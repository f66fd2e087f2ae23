#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

using testing_support::RunCommand;
using testing_support::ShellQuote;

namespace {

const std::string FERRY = ShellQuote(FERRY_TOOL_PATH);
const std::vector<std::string> COMMAND_NAMES = {"analyze", "checksummed", "clean", "fetch",  "hash",
                                                "keygen",  "normalize",   "sign",  "update", "verify"};

}  // namespace

TEST(FerryMain, HelpListsEveryCommandInTableOrder) {
    int exitCode = -1;
    std::string help = RunCommand(FERRY + " --help", &exitCode);
    EXPECT_EQ(exitCode, 0);
    size_t last = 0;
    for (const std::string& name : COMMAND_NAMES) {
        size_t at = help.find("\n  " + name + " ");
        ASSERT_NE(at, std::string::npos) << name << " missing from:\n" << help;
        EXPECT_GT(at, last) << name << " out of order";
        last = at;
    }
}

// Each name reaches its own command: run without arguments, each answers with its usage.
TEST(FerryMain, DispatchesEveryCommandAndRefusesUnknownOnes) {
    for (const std::string& name : COMMAND_NAMES) {
        int exitCode = -1;
        std::string errors = RunCommand(FERRY + " " + name + " 2>&1 >/dev/null", &exitCode);
        EXPECT_EQ(exitCode, 2) << name;
        EXPECT_NE(errors.find("ferry " + name), std::string::npos) << name << ":\n" << errors;
    }
    struct Case {
        std::string args;
        std::string firstLine;
    };
    const Case cases[] = {
        {"", "Usage: ferry [-v|--verbose] COMMAND [ARGS...]"},
        {"frobnicate", "ferry: unknown command 'frobnicate'"},
        {"-v", "Usage: ferry [-v|--verbose] COMMAND [ARGS...]"},
    };
    for (const Case& c : cases) {
        int exitCode = -1;
        std::string errors = RunCommand(FERRY + " " + c.args + " 2>&1 >/dev/null", &exitCode);
        EXPECT_EQ(exitCode, 2) << c.args;
        EXPECT_EQ(errors.substr(0, errors.find('\n')), c.firstLine) << c.args;
    }
}

// A count given on the command line is plain digits within its bounds, or the command stops
// before doing anything and names the option and the value.
TEST(FerryMain, ThreadCountsThatAreNotPlainDigitsOrTooLargeAreRefused) {
    const std::string commands[] = {"analyze /nonexistent", "update /nonexistent --target /nonexistent.ini"};
    for (const std::string& command : commands) {
        const std::string name = command.substr(0, command.find(' '));
        for (const char* value :
             {"many", "", "-3", "+3", " 2", "1.5", "0x10", "4097", "4294967297", "99999999999999999999999"}) {
            SCOPED_TRACE(command + " --threads '" + value + "'");
            int exitCode = -1;
            std::string errors =
                RunCommand(FERRY + " " + command + " --threads " + ShellQuote(value) + " 2>&1 >/dev/null", &exitCode);
            EXPECT_EQ(exitCode, 2);
            EXPECT_EQ(errors.substr(0, errors.find('\n')),
                      "ferry " + name + ": --threads wants a number from 0 to 4096, not '" + value + "'");
        }
    }
}
