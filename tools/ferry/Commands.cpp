#include "Commands.h"

#include <algorithm>
#include <cstring>

static std::vector<FerryCommand>& Registry() {
    static std::vector<FerryCommand> commands;
    return commands;
}

bool RegisterCommand(const FerryCommand& command) {
    auto& commands = Registry();
    auto place =
        std::lower_bound(commands.begin(), commands.end(), command,
                         [](const FerryCommand& a, const FerryCommand& b) { return strcmp(a.name, b.name) < 0; });
    commands.insert(place, command);
    return true;
}

const std::vector<FerryCommand>& AllCommands() {
    return Registry();
}
