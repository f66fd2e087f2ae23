#include "Commands.h"

const std::vector<FerryCommand>& AllCommands() {
    static const std::vector<FerryCommand> commands = {
        {"hash", CommandHash},
    };
    return commands;
}
