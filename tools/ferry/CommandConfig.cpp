/*
 * Checks an installer configuration and reports each problem on standard error. Command line
 * mistakes return early; after that the file is read, the server root is taken from --root or
 * inferred from the configuration, and ConfigProblems does the checking. The exit code combines
 * two results: whether the run itself failed, and whether problems were counted.
 */
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "ConfigCheck.h"
#include "ferry/base/Ini.h"
#include "ferry/base/Logging.h"
#include "ferry/base/ParseNumber.h"
#include "state/ServerRoot.h"

namespace {

const char* const USAGE =
    "Usage: ferry config check CONFIG [--root URL] [--last-release N]\n"
    "\n"
    "Checks an installer configuration (glr_installer.ini) before it is published: every version\n"
    "can be chosen in the version tree, exactly one is the default, dependencies exist and form no\n"
    "cycle, every manifest URL lies below the server root or starts with ${MIRROR}, every mirror\n"
    "has an http(s) URL ending in '/' and a weight, and the installer's own reader accepts it.\n"
    "Each problem is printed on standard error with its section and key; the exit code is 1 when\n"
    "there is one, 0 when there is none.\n"
    "  --root URL          the official server's root, as the installer is built with; by default\n"
    "                      read off the manifest URLs of a CONFIG kept at WWW/ferry/glr_installer.ini\n"
    "                      whose rest names a file below WWW\n"
    "  --last-release N    the release number published last: the configuration's must be above it\n";

}  // namespace

int RunConfig(int argc, char** argv) {
    CommandLine line("config", USAGE);
    std::string root;
    // Optional, so that a last release of 0 differs from the option not being given.
    std::optional<uint64_t> lastRelease;
    line.Value("--root", root);
    line.Value("--last-release", [&](const char* text) {
        uint64_t number = 0;
        // `lastRelease` is set only after the whole text was accepted as a number, so a refused
        // value leaves it empty.
        if (Ferry::ParseDecimal(text, number) != Ferry::NumberFault::None)
            return line.Refuse(std::string("--last-release: not a whole number: ") + text);
        lastRelease = number;
        return true;
    });
    std::vector<std::string> operands;
    const int stop = line.Parse(argc, argv, operands, 2, 2);
    if (stop >= 0)
        return stop;
    if (operands[0] != "check") {
        line.Refuse("unknown subcommand " + operands[0]);
        return 2;
    }
    // An empty root means "infer it", so only a given one is checked for its form, before the
    // configuration is opened.
    if (!root.empty() && !IsServerRootWellFormed(root.c_str())) {
        line.Refuse("--root: not \"http://\" or \"https://\", a host and a trailing '/': " + root);
        return 2;
    }
    const std::string& config = operands[1];
    // Lives outside the lambda, which counts through its reference capture, so the count is still
    // there when the exit code is chosen.
    int problems = 0;
    const int code = RunReportingErrors([&] {
        const Ferry::IniData ini = Ferry::ReadPlainIniFile(config.c_str());
        ConfigCheckSettings settings{root, lastRelease};
        // A root from --root wins; inference is tried only without one, and needs the path of the
        // configuration as well as its contents.
        if (settings.serverRoot.empty())
            settings.serverRoot = InferServerRoot(ini, config);
        if (settings.serverRoot.empty())
            Ferry::g_logger->errorf(Ferry::lcFailure,
                                    "%s: no manifest URL names a file beside it to show the server root; give --root",
                                    config.c_str());
        for (const std::string& problem : ConfigProblems(ini, settings)) {
            fprintf(stderr, "%s: %s\n", config.c_str(), problem.c_str());
            problems++;
        }
        if (problems == 0)
            printf("%s: ok (server root %s)\n", config.c_str(), settings.serverRoot.c_str());
    });
    // A failure of the run keeps its own code. Otherwise the count becomes just 0 or 1: 3 problems
    // give 1, and 256 give 1 too, where the raw count would be cut to 0 as an exit status.
    return code != 0 ? code : problems != 0 ? 1 : 0;
}
