#include "Commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "ferry/base/Logging.h"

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

namespace {

bool verboseMessages = false;

class StderrLogger : public Ferry::Logger {
public:
    StderrLogger() : _previous(Ferry::g_logger) { Ferry::g_logger = this; }
    ~StderrLogger() override { Ferry::g_logger = _previous; }
    StderrLogger(const StderrLogger&) = delete;
    StderrLogger& operator=(const StderrLogger&) = delete;
    void Message(Ferry::LogCode, Ferry::Severity severity, const char* message) override {
        if (severity < Ferry::sevInfo && !verboseMessages)
            return;
        fprintf(stderr, "%s%s\n", Ferry::SeverityPrefix(severity), message);
    }

private:
    Ferry::Logger* _previous;
};

}  // namespace

void SetVerboseMessages(bool shown) {
    verboseMessages = shown;
}

int RunReportingErrors(const std::function<void()>& work) {
    StderrLogger logger;
    try {
        work();
    } catch (const Ferry::ErrorException&) {
        return 1;  // the logger has printed the message
    } catch (const std::exception& e) {
        fprintf(stderr, "ERROR: %s\n", e.what());
        return 1;
    }
    return 0;
}
