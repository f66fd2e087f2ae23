#include <cstdio>
#include <exception>

#include "Commands.h"
#include "Logging.h"
#include "ZipUtils.h"

namespace {

// Errors go to standard error with their prefix; nothing else is printed on success.
class StderrLogger : public Ferry::Logger {
public:
    StderrLogger() : _previous(Ferry::g_logger) { Ferry::g_logger = this; }
    ~StderrLogger() override { Ferry::g_logger = _previous; }
    StderrLogger(const StderrLogger&) = delete;
    StderrLogger& operator=(const StderrLogger&) = delete;
    void Message(Ferry::LogCode, Ferry::Severity severity, const char* message) override {
        fprintf(stderr, "%s%s\n", Ferry::SeverityPrefix(severity), message);
    }

private:
    Ferry::Logger* _previous;
};

int RunNormalize(int argc, char** argv) {
    if (argc < 1 || argc > 2) {
        fputs(
            "Usage: ferry normalize ZIP [OUT]\n"
            "Rewrites ZIP (in place, or into OUT) with file entries only, in name order, without extra\n"
            "fields, comments or data descriptors; compressed data is copied unchanged.\n",
            stderr);
        return 2;
    }
    StderrLogger logger;
    try {
        Ferry::minizipNormalize(argv[0], argc == 2 ? argv[1] : nullptr);
    } catch (const Ferry::ErrorException&) {
        return 1;  // the logger has printed the message
    } catch (const std::exception& e) {
        fprintf(stderr, "ERROR: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

static const bool registered = RegisterCommand(
    {"normalize", "normalize ZIP [OUT]", "rewrite a zip into the simple shape the analysis accepts", RunNormalize});
