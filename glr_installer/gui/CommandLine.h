#pragma once

#include <string>

// What the command line asks for. Parsing is strict: a mistyped option must never quietly
// install the default version instead of the one the caller named.
struct CommandLine {
    bool help = false;
    bool installerVersion = false;  // print the program's version and build, nothing else
    bool unattended = false;
    bool verbose = false;  // without a window: the log's lines on standard output too
    std::string version;   // empty for the configuration's default
    std::string mirror;    // empty: the mirrors are chosen by weight
    bool skipConfigDownload = false;
    bool noMultipart = false;
    bool bitwise = false;
    bool forceScan = false;
    bool ignoreSpaceWarning = false;  // go on past the low-space warning
};

// Fills `result` from argv[1..argc-1]; false with `error` naming the offending argument when an
// argument is no option of the installer or an option lacks its value.
bool ParseCommandLine(int argc, char** argv, CommandLine* result, std::string* error);

// "glr_installer 1.10 (Release build, built on Jan 04 2027, gcc 12.2.0)", for --installer-version
// (--version names the game's version to install).
std::string InstallerVersionText();
