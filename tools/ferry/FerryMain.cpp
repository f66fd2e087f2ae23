#include <cstdio>
#include <cstring>
#include <string>

#include "Commands.h"

namespace {

void PrintUsage(FILE* out) {
    fputs(
        "Usage: ferry COMMAND [ARGS...]\n"
        "\n"
        "Commands:\n"
        "  hash FILE...             print the BLAKE2s-256 digest of each file\n"
        "  help                     show this text\n",
        out);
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
