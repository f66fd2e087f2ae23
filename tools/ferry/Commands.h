#pragma once

#include <functional>

#include "ferry/base/Logging.h"

// One subcommand of the ferry tool: run(argc, argv) gets the arguments after its name.
struct FerryCommand {
    const char* name;
    const char* usage;    // "NAME ARGS..." as shown in the help text
    const char* purpose;  // one line
    int (*run)(int argc, char** argv);
};

// Each command's entry point, defined in Command<Name>.cpp and listed in FerryMain.cpp's table.
int RunAnalyze(int argc, char** argv);
int RunChecksummed(int argc, char** argv);
int RunClean(int argc, char** argv);
int RunFetch(int argc, char** argv);
int RunHash(int argc, char** argv);
int RunKeygen(int argc, char** argv);
int RunNormalize(int argc, char** argv);
int RunSign(int argc, char** argv);
int RunUpdate(int argc, char** argv);
int RunVerify(int argc, char** argv);

// Runs a command's work with the library's messages on standard error, so standard output
// carries only the command's results. Returns 0, or 1 once the failure has been printed.
int RunReportingErrors(const std::function<void()>& work);

// Reads the value of --threads, 0 (one per hardware thread) to 4096. Anything else is refused
// on standard error with the command, the option and the value; then it returns false.
bool ParseThreadsOption(const char* command, const char* text, int& threads);

// Debug and verbose library messages reach standard error only once this is set (`ferry -v`).
void SetVerboseMessages(bool shown);
