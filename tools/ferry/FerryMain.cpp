/*
 * Turns the command line into one call: the word after an optional verbose switch is looked up in
 * a table, and the handler found there gets the arguments behind it and supplies the exit code.
 * General help and the version are answered here, while help for a named command is passed on to
 * its handler. Usage that was asked for goes to standard output with exit code 0; usage shown
 * because of a mistake goes to standard error with exit code 2.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "Commands.h"
#include "ferry/base/HeapTuning.h"

namespace {

// Every command, in the order the help text lists them.
const FerryCommand COMMANDS[] = {
    {"analyze", "analyze ROOT [ZIP...] [-o FILE] [options]",
     "write the manifest of the archives below ROOT (see analyze --help)", RunAnalyze},
    {"checksummed", "checksummed pack|unpack|hash ...", "pack, unpack or show the digest of a checksummed zip",
     RunChecksummed},
    {"clean", "clean ROOT [options]",
     "finish or undo the temporary archives of an interrupted update (see clean --help)", RunClean},
    {"config", "config check CONFIG [options]",
     "check an installer configuration before it is published (see config --help)", RunConfig},
    {"digests", "digests CONFIG SERVER_DIR",
     "list in CONFIG the digest and size of each manifest and of the self-update zip it names", RunDigests},
    {"fetch", "fetch URL RANGES [options]",
     "download the ranges \"BEGIN END\" (END exclusive) listed in RANGES; print the byte counts", RunFetch},
    {"hash", "hash FILE... | hash --remote URL...",
     "print the BLAKE2s-256 digest of each file, or the one stored in each remote checksummed zip", RunHash},
    {"keygen", "keygen SECRET PUBLIC", "make an Ed25519 release key pair (SECRET gets mode 0600; never overwritten)",
     RunKeygen},
    {"normalize", "normalize ZIP [OUT]", "rewrite a zip into the simple shape the analysis accepts", RunNormalize},
    {"publish", "publish VERSION_DIR --config CONFIG [options]",
     "normalize, analyse, add the version to CONFIG, raise the release, sign (see publish --help)", RunPublish},
    {"sign", "sign SECRET FILE...", "write each FILE.sig, the Ed25519 signature of FILE", RunSign},
    {"update", "update ROOT --target MANIFEST [options]",
     "plan, download and repack ROOT's archives into the target version", RunUpdate},
    {"verify", "verify PUBLIC FILE...", "check each FILE.sig; exit 1, naming the file, when one does not hold",
     RunVerify},
};

void PrintUsage(FILE* out) {
    fputs(
        "Usage: ferry [-v|--verbose] COMMAND [ARGS...]\n"
        "       ferry --help | --version | help COMMAND\n\n"
        "  -v, --verbose  also show the library's debug messages on standard error\n"
        "  --version      print the version and build of this program\n\n"
        "Each command takes --help for its own page.\n\nCommands:\n",
        out);
    // The width pads but does not cut, so a longer usage such as that of publish pushes its
    // purpose to the right.
    for (const FerryCommand& entry : COMMANDS) fprintf(out, "  %-40s %s\n", entry.usage, entry.purpose);
    fprintf(out, "  %-40s %s\n", "help [COMMAND]", "show this text, or the command's page");
}

// Names must match exactly, without abbreviations. The result points into the static table, so
// nobody frees it; nullptr means there is no such command.
const FerryCommand* FindCommand(const std::string& name) {
    for (const FerryCommand& entry : COMMANDS)
        if (name == entry.name)
            return &entry;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    Ferry::TuneHeapForSmallFootprint();
    int first = 1;
    // The switch counts only ahead of the command; behind it, it is passed to the handler like any
    // other argument.
    if (first < argc && (strcmp(argv[first], "-v") == 0 || strcmp(argv[first], "--verbose") == 0)) {
        SetVerboseMessages(true);
        first++;
    }
    if (first >= argc) {
        PrintUsage(stderr);
        return 2;
    }
    std::string command = argv[first];
    if (command == "--help" || command == "-h") {
        PrintUsage(stdout);
        return 0;
    }
    if (command == "--version") {
        printf("%s\n", VersionText().c_str());
        return 0;
    }
    if (command == "help") {
        if (first + 1 >= argc) {
            PrintUsage(stdout);
            return 0;
        }
        const FerryCommand* entry = FindCommand(argv[first + 1]);
        if (entry) {
            // Handlers take writable strings as main does, hence an array instead of a literal,
            // and a list closed by nullptr.
            char help[] = "--help";
            char* args[] = {help, nullptr};
            return entry->run(1, args);
        }
        // Puts the name asked about, rather than "help", into the error message at the end.
        command = argv[first + 1];
    } else if (const FerryCommand* entry = FindCommand(command)) {
        // Handlers see neither the program's name nor their own: for "ferry -v hash a b", argc is
        // 5 and first is 2, so the handler gets 2 arguments starting at "a".
        return entry->run(argc - first - 1, argv + first + 1);
    } else if (command.size() > 1 && command[0] == '-') {
        // A lone "-" is too short to get here and is reported as an unknown command.
        fprintf(stderr, "ferry: unknown option %s\n\n", command.c_str());
        PrintUsage(stderr);
        return 2;
    }
    fprintf(stderr, "ferry: unknown command '%s'\n\n", command.c_str());
    PrintUsage(stderr);
    return 2;
}
