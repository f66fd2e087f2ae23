#include "Commands.h"

#include <cstdint>
#include <cstdio>
#include <exception>

#include "ferry/base/Logging.h"
#include "ferry/base/ParseNumber.h"
#include "ferry/http/SlowRequestPolicy.h"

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

bool ParseThreadsOption(const char* command, const char* text, int& threads) {
    constexpr uint64_t MAX_THREADS = 4096;
    uint64_t value = 0;
    if (Ferry::ParseDecimal(text, MAX_THREADS, value) != Ferry::NumberFault::None) {
        fprintf(stderr, "ferry %s: --threads wants a number from 0 to %d, not '%s'\n", command, int(MAX_THREADS), text);
        return false;
    }
    threads = int(value);
    return true;
}

int RunReportingErrors(const std::function<void()>& work) {
    StderrLogger logger;
    try {
        Ferry::ApplySlowRequestEnvironment();
        work();
    } catch (const Ferry::ErrorException&) {
        return 1;  // the logger has printed the message
    } catch (const std::exception& e) {
        fprintf(stderr, "ERROR: %s\n", e.what());
        return 1;
    }
    return 0;
}
