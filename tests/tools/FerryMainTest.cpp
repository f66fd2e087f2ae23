/*
 * Checks the conventions shared by the ferry tool's commands by running the binary through the
 * shell: the command list, dispatch by name, help and version output, and the wording of refusals.
 * Most checks loop over COMMAND_NAMES or over a table of argument strings paired with the first
 * line expected on standard error. Paths such as /nonexistent are enough because the arguments
 * must be refused before any work starts. A refusal is expected to exit with 2.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UsageText.h"
#include "support/TestSupport.h"

using testing_support::RunCommand;
using testing_support::ShellQuote;

namespace {

// Already quoted for the shell, so the tests append arguments to it directly and must not quote it
// again.
const std::string FERRY = ShellQuote(FERRY_TOOL_PATH);
// The order is part of the test: the help text has to list these names in the same sequence. A
// command added here must also follow the help, version and unknown-option conventions checked
// below.
const std::vector<std::string> COMMAND_NAMES = {"analyze", "checksummed", "clean", "fetch",  "hash",
                                                "keygen",  "normalize",   "sign",  "update", "verify"};

}  // namespace

TEST(FerryMain, HelpListsEveryCommandInTableOrder) {
    int exitCode = -1;
    std::string help = RunCommand(FERRY + " --help", &exitCode);
    EXPECT_EQ(exitCode, 0);
    size_t last = 0;
    for (const std::string& name : COMMAND_NAMES) {
        // The line break and two spaces in front and the space behind limit the match to an entry
        // of the command list; a name such as "sign" inside a description does not count.
        size_t at = help.find("\n  " + name + " ");
        // This has to end the test: npos is the largest size_t, so a missing name would pass the
        // order check below and then make each later name look out of order.
        ASSERT_NE(at, std::string::npos) << name << " missing from:\n" << help;
        EXPECT_GT(at, last) << name << " out of order";
        last = at;
    }
}

// Each name reaches its own command: run without arguments, each answers with its usage.
TEST(FerryMain, DispatchesEveryCommandAndRefusesUnknownOnes) {
    for (const std::string& name : COMMAND_NAMES) {
        int exitCode = -1;
        // Only standard error is captured, so a usage text sent to standard output would not
        // satisfy the check.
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
        // Without a line break find returns npos, and substr then yields the whole text, so
        // one-line messages compare correctly too.
        EXPECT_EQ(errors.substr(0, errors.find('\n')), c.firstLine) << c.args;
    }
}

// A count given on the command line is plain digits within its bounds, or the command stops
// before doing anything and names the option and the value.
TEST(FerryMain, ThreadCountsThatAreNotPlainDigitsOrTooLargeAreRefused) {
    const std::string commands[] = {"analyze /nonexistent", "update /nonexistent --target /nonexistent.ini"};
    for (const std::string& command : commands) {
        const std::string name = command.substr(0, command.find(' '));
        // Several values are ones a lenient parser would accept: " 2" and "+3" pass strtol, and
        // "1.5" and "0x10" begin with digits. 4097 is one above the limit, 4294967297 is 2^32 + 1
        // and would shrink to 1 in 32 bits, and the last one does not fit 64 bits either.
        for (const char* value :
             {"many", "", "-3", "+3", " 2", "1.5", "0x10", "4097", "4294967297", "99999999999999999999999"}) {
            SCOPED_TRACE(command + " --threads '" + value + "'");
            int exitCode = -1;
            // Quoting keeps the empty value and the one with a leading space as a single argument;
            // unquoted, the shell would drop the first and trim the second.
            std::string errors =
                RunCommand(FERRY + " " + command + " --threads " + ShellQuote(value) + " 2>&1 >/dev/null", &exitCode);
            EXPECT_EQ(exitCode, 2);
            EXPECT_EQ(errors.substr(0, errors.find('\n')),
                      "ferry " + name + ": --threads wants a number from 0 to 4096, not '" + value + "'");
        }
    }
}

// Every command answers --help and --version on standard output with exit 0, and refuses an
// unknown option, a missing value or a bad value by name, with its usage on standard error and
// exit 2, before it touches anything.
TEST(FerryMain, OptionConventionsOfEveryCommand) {
    int exitCode = -1;
    const std::string version = RunCommand(FERRY + " --version 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 0);
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_EQ(version.rfind("ferry ", 0), 0u) << version;
    EXPECT_NE(version.find(" build, "), std::string::npos) << version;

    for (const std::string& name : COMMAND_NAMES) {
        SCOPED_TRACE(name);
        const std::string help = RunCommand(FERRY + " " + name + " --help 2>/dev/null", &exitCode);
        EXPECT_EQ(exitCode, 0);
        EXPECT_EQ(help.rfind("Usage: ferry " + name + " ", 0), 0u) << help;
        // `ferry help NAME` and `ferry NAME --help` must give identical text, and the next check
        // requires standard error to stay empty.
        EXPECT_EQ(RunCommand(FERRY + " help " + name + " 2>/dev/null", &exitCode), help);
        EXPECT_EQ(exitCode, 0);
        EXPECT_EQ(RunCommand(FERRY + " " + name + " --help 2>&1 >/dev/null"), "");
        EXPECT_EQ(RunCommand(FERRY + " " + name + " --version 2>/dev/null", &exitCode), version);
        EXPECT_EQ(exitCode, 0);
        const std::string refusal = RunCommand(FERRY + " " + name + " --bogus x y 2>&1 >/dev/null", &exitCode);
        EXPECT_EQ(exitCode, 2);
        // The refusal must end with exactly the text that --help prints, so the usage on standard
        // error cannot drift from the help.
        EXPECT_EQ(refusal, "ferry " + name + ": unknown option --bogus\n\n" + help);
        EXPECT_EQ(RunCommand(FERRY + " " + name + " --bogus x y 2>/dev/null"), "");
    }

    struct Case {
        std::string args;
        std::string firstLine;
    };
    // The first word of args names the command, because the loop derives the --help call from it.
    // Only the first line of the error is listed here; the usage after it is compared separately.
    const Case cases[] = {
        {"analyze /nonexistent -o", "ferry analyze: option -o needs a value"},
        {"analyze /nonexistent --package", "ferry analyze: option --package needs a value"},
        {"analyze /nonexistent --normalize=yes", "ferry analyze: option --normalize takes no value"},
        {"analyze /nonexistent --threads=abc", "ferry analyze: --threads wants a number from 0 to 4096, not 'abc'"},
        {"update /nonexistent --target", "ferry update: option --target needs a value"},
        {"update /nonexistent --target m.ini --threads abc",
         "ferry update: --threads wants a number from 0 to 4096, not 'abc'"},
        {"update /nonexistent", "ferry update: --target MANIFEST is required"},
        {"update /nonexistent /other --target m.ini", "ferry update: unexpected argument /other"},
        {"update /nonexistent --target ftp://host/m.ini",
         "ferry update: --target: unsupported URL scheme 'ftp' in ftp://host/m.ini (only http:// and https:// "
         "URLs are fetched)"},
        {"update /nonexistent --target m.ini --provided file:///srv/m.ini",
         "ferry update: --provided: unsupported URL scheme 'file' in file:///srv/m.ini (only http:// and https:// "
         "URLs are fetched)"},
        {"update /nonexistent --target m.ini --provided m.ini@ftp://host/v2/",
         "ferry update: --provided: unsupported URL scheme 'ftp' in ftp://host/v2/ (only http:// and https:// "
         "URLs are fetched)"},
        {"clean /nonexistent --managed", "ferry clean: option --managed needs a value"},
        {"clean /nonexistent --target ftp://host/m.ini",
         "ferry clean: --target: unsupported URL scheme 'ftp' in ftp://host/m.ini (only http:// and https:// URLs "
         "are fetched)"},
        {"fetch http://localhost/x ranges --check", "ferry fetch: option --check needs a value"},
        {"checksummed pack --entry", "ferry checksummed: option --entry needs a value"},
        {"hash --remote=yes x", "ferry hash: option --remote takes no value"},
        {"normalize a b c", "ferry normalize: unexpected argument c"},
        {"keygen only-one", "ferry keygen: too few arguments"},
        {"sign", "ferry sign: missing arguments"},
        {"verify key", "ferry verify: too few arguments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // For "sign", which has no space, find returns npos and substr keeps the whole string as
        // the name.
        const std::string name = c.args.substr(0, c.args.find(' '));
        const std::string errors = RunCommand(FERRY + " " + c.args + " 2>&1 >/dev/null", &exitCode);
        EXPECT_EQ(exitCode, 2);
        EXPECT_EQ(errors.substr(0, errors.find('\n')), c.firstLine);
        EXPECT_EQ(UsageOf(errors), RunCommand(FERRY + " " + name + " --help"));
        EXPECT_EQ(RunCommand(FERRY + " " + c.args + " 2>/dev/null"), "");
    }

    // An option before any command is refused by the tool itself, so the message starts with
    // "ferry:" and no command name.
    const std::string unknown = RunCommand(FERRY + " --bogus 2>&1 >/dev/null", &exitCode);
    EXPECT_EQ(exitCode, 2);
    EXPECT_EQ(unknown.substr(0, unknown.find('\n')), "ferry: unknown option --bogus");
}
