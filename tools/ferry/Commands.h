#pragma once

#include <functional>
#include <vector>

// One subcommand of the ferry tool: run(argc, argv) gets the arguments after its name.
struct FerryCommand {
    const char* name;
    const char* usage;    // "NAME ARGS..." as shown in the help text
    const char* purpose;  // one line
    int (*run)(int argc, char** argv);
};

// Every command registers itself from its own source file, so adding one touches no shared list:
//   static const bool registered = RegisterCommand({"hash", "hash FILE...", "print ...", RunHash});
bool RegisterCommand(const FerryCommand& command);

// Registered commands, sorted by name.
const std::vector<FerryCommand>& AllCommands();

// Runs a command's work with the library's messages on standard error, so standard output
// carries only the command's results. Returns 0, or 1 once the failure has been printed.
int RunReportingErrors(const std::function<void()>& work);

// Debug and verbose library messages reach standard error only once this is set (`ferry -v`).
void SetVerboseMessages(bool shown);
