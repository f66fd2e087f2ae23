/*
 * Turns the arguments into a CommandLine by looking each one up in two tables of member pointers,
 * one for switches and one for options with a value, and builds the text that names this build.
 * Values are gathered in a local struct and copied to the caller's only after the last argument
 * passed, so a failed parse changes nothing but the error text.
 */
#include "gui/CommandLine.h"

#include <cstring>

#include "state/BuildIdentity.h"

std::string InstallerVersionText() {
#if defined(__clang__)
    // Clang defines __GNUC__ as well, so it has to be tested first.
    const char* compiler = "clang ";
#elif defined(__GNUC__)
    const char* compiler = "gcc ";
#else
    const char* compiler = "";
#endif
    // __DATE__ pads a one-digit day with a space: "Jan  4 2027" has it at index 4 and becomes "Jan
    // 04 2027".
    std::string date = __DATE__;
    if (date.size() > 4 && date[4] == ' ')
        date[4] = '0';
    return std::string("glr_installer " GLR_INSTALLER_VERSION " (") + GLR_BUILD_TYPE + " build, built on " + date +
           ", " + compiler + __VERSION__ + ")";
}

bool ParseCommandLine(int argc, char** argv, CommandLine* result, std::string* error) {
    CommandLine parsed;
    struct Flag {
        const char* name;
        bool CommandLine::*field;
    };
    const Flag flags[] = {
        {"--help", &CommandLine::help},
        {"--installer-version", &CommandLine::installerVersion},
        {"--unattended", &CommandLine::unattended},
        {"-v", &CommandLine::verbose},
        {"--verbose", &CommandLine::verbose},
        {"--skip-config-download", &CommandLine::skipConfigDownload},
        {"--no-multipart", &CommandLine::noMultipart},
        {"--bitwise", &CommandLine::bitwise},
        {"--force-scan", &CommandLine::forceScan},
        {"--ignore-space-warning", &CommandLine::ignoreSpaceWarning},
        // Unattended runs never update the installer; accepted for scripts that pass it.
        {"--skip-self-update", nullptr},
    };
    struct Valued {
        const char* name;
        std::string CommandLine::*field;
    };
    const Valued valued[] = {
        {"--version", &CommandLine::version},
        {"--mirror", &CommandLine::mirror},
    };
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        bool known = false;
        for (const Flag& flag : flags) {
            if (strcmp(arg, flag.name) == 0) {
                // A null field marks a switch that is accepted without effect.
                if (flag.field)
                    parsed.*flag.field = true;
                known = true;
            }
        }
        for (const Valued& option : valued) {
            if (strcmp(arg, option.name) != 0)
                continue;
            // "--version --unattended" is a forgotten value, not a version named "--unattended".
            if (i + 1 >= argc || strncmp(argv[i + 1], "--", 2) == 0 || !*argv[i + 1]) {
                *error = std::string("Option ") + arg + " needs a value";
                return false;
            }
            // Stepping i past the value keeps the loop from parsing it as an option; a repeated
            // option keeps its last value.
            parsed.*option.field = argv[++i];
            known = true;
        }
        if (!known) {
            *error = std::string("Unknown option ") + arg;
            return false;
        }
    }
    *result = parsed;
    return true;
}
