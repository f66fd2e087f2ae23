#pragma once

#include <vector>

// One subcommand of the ferry tool: run(argc, argv) gets the arguments after its name.
struct FerryCommand {
    const char* name;
    int (*run)(int argc, char** argv);
};

const std::vector<FerryCommand>& AllCommands();

int CommandHash(int argc, char** argv);
