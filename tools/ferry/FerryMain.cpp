#include <cstdio>
#include <cstring>
#include <string>

#include "Commands.h"

namespace {

void PrintUsage(FILE* out) {
    fputs("Usage: ferry COMMAND [ARGS...]\n\nCommands:\n", out);
    for (const FerryCommand& entry : AllCommands()) fprintf(out, "  %-40s %s\n", entry.usage, entry.purpose);
    fprintf(out, "  %-40s %s\n", "help", "show this text");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        PrintUsage(stdout);
        return 0;
    }
    for (const FerryCommand& entry : AllCommands())
        if (command == entry.name)
            return entry.run(argc - 2, argv + 2);
    fprintf(stderr, "ferry: unknown command '%s'\n\n", command.c_str());
    PrintUsage(stderr);
    return 2;
}
