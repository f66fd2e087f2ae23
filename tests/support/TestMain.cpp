#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ferry/base/Logging.h"

namespace {

// The console logger of the tests: debug and verbose lines (a curl command line for every
// request, for one) would bury the failures, so they show only with GLR_TEST_VERBOSE=1.
class TestConsoleLogger : public Ferry::Logger {
public:
    explicit TestConsoleLogger(bool verbose) : _verbose(verbose) {}
    void Message(Ferry::LogCode, Ferry::Severity severity, const char* message) override {
        if (severity < Ferry::sevInfo && !_verbose)
            return;
        printf("%s%s\n", Ferry::SeverityPrefix(severity), message);
    }

private:
    bool _verbose;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const char* verbose = getenv("GLR_TEST_VERBOSE");
    // Owned like the default logger: whoever replaces it (the installer's log file) deletes it.
    Ferry::Logger* previous = Ferry::g_logger;
    Ferry::g_logger = new TestConsoleLogger(verbose && strcmp(verbose, "1") == 0);
    delete previous;
    return RUN_ALL_TESTS();
}
