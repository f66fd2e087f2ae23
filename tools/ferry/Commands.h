#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ferry/base/Logging.h"
#include "ferry/base/Signature.h"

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
int RunConfig(int argc, char** argv);
int RunDigests(int argc, char** argv);
int RunFetch(int argc, char** argv);
int RunHash(int argc, char** argv);
int RunKeygen(int argc, char** argv);
int RunNormalize(int argc, char** argv);
int RunPublish(int argc, char** argv);
int RunSign(int argc, char** argv);
int RunUpdate(int argc, char** argv);
int RunVerify(int argc, char** argv);

// Writes FILE.sig, the signature of `path` made with `secretKey` (as `ferry sign` does).
void WriteSignatureOf(const std::string& path, const Ferry::Ed25519Key& secretKey);

// Every .zip and .pk4 below `root`, in name order: what analyze and publish take by default.
std::vector<std::string> FindArchives(const std::string& root);

// Runs a command's work with the library's messages on standard error, so standard output
// carries only the command's results. Returns 0, or 1 once the failure has been printed.
int RunReportingErrors(const std::function<void()>& work);

// The tool's version, also in the user agent it sends.
#define FERRY_TOOL_VERSION "1.10"

// The program's version and how it was built, as `ferry --version` prints it.
std::string VersionText();

// The one command-line parser of every command. Options are declared with their handlers; then
// Parse() reads "--name value", "--name=value", "-x value", "--" and operands in any order, and
// answers --help and --version itself. Every refusal names the command and the option, with the
// usage on standard error.
class CommandLine {
public:
    CommandLine(const char* command, const char* usage) : _command(command), _usage(usage) {}

    // `names` is "--long" or "-x|--long". A value handler returns false once it has printed why
    // the value is refused (see Refuse).
    void Flag(const char* names, bool& set);
    void Value(const char* names, std::string& value);
    void Values(const char* names, std::vector<std::string>& values);
    void Value(const char* names, std::function<bool(const char* value)> handler);
    // --threads N, read by ParseThreadsOption.
    void Threads(int& threads);

    // Returns -1 when the command should run, otherwise the exit code to stop with: 0 after
    // --help or --version, 2 after a usage error. Operands beyond the bounds are a usage error.
    int Parse(int argc, char** argv, std::vector<std::string>& operands, size_t minOperands,
              size_t maxOperands = SIZE_MAX);

    // Prints "ferry COMMAND: MESSAGE" and the usage on standard error; returns false.
    bool Refuse(const std::string& message) const;

private:
    struct Option {
        std::string shortName, longName;
        bool takesValue;
        std::function<bool(const char*)> handler;
    };
    void Add(const char* names, bool takesValue, std::function<bool(const char*)> handler);
    const Option* Find(const std::string& name) const;

    const char* _command;
    const char* _usage;
    std::vector<Option> _options;
};

// A path-or-URL may be a local file or an http:// or https:// URL; any other scheme ("ftp://",
// "file://", "HTTP://") is refused rather than taken for a file name. Empty when `text` is
// acceptable, otherwise why not.
std::string UnsupportedSchemeProblem(const std::string& text);
// The same for an argument that must be an http:// or https:// URL.
std::string NotHttpUrlProblem(const std::string& text);

// Reads the value of --threads, 0 (one per hardware thread) to 4096. Anything else is refused
// on standard error with the command, the option and the value; then it returns false.
bool ParseThreadsOption(const char* command, const char* text, int& threads);

// Debug and verbose library messages reach standard error only once this is set (`ferry -v`).
void SetVerboseMessages(bool shown);
