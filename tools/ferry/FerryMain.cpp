#include <cstdio>
#include <cstring>
#include <string>

#include "Commands.h"

namespace {

void PrintUsage(FILE* out) {
    fputs(
        "Usage: ferry [-v|--verbose] COMMAND [ARGS...]\n\n"
        "  -v, --verbose  also show the library's debug messages on standard error\n\nCommands:\n",
        out);
    for (const FerryCommand& entry : AllCommands()) fprintf(out, "  %-40s %s\n", entry.usage, entry.purpose);
    fprintf(out, "  %-40s %s\n", "help", "show this text");
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    if (first < argc && (strcmp(argv[first], "-v") == 0 || strcmp(argv[first], "--verbose") == 0)) {
        SetVerboseMessages(true);
        first++;
    }
    if (first >= argc) {
        PrintUsage(stderr);
        return 2;
    }
    std::string command = argv[first];
    if (command == "--help" || command == "-h" || command == "help") {
        PrintUsage(stdout);
        return 0;
    }
    for (const FerryCommand& entry : AllCommands())
        if (command == entry.name)
            return entry.run(argc - first - 1, argv + first + 1);
    fprintf(stderr, "ferry: unknown command '%s'\n\n", command.c_str());
    PrintUsage(stderr);
    return 2;
}
