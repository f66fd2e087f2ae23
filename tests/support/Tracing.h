// Running a command under strace, for tests that kill or watch it at chosen syscalls.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

#include "support/TestSupport.h"

namespace testing_support {

// LeakSanitizer cannot run under ptrace; the traced runs of a sanitizer build go without it.
inline const char* const NO_LEAK_CHECK = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\"";

// Containers may forbid ptrace; tests then fall back or skip.
inline bool StraceWorks() {
    int status = -1;
    RunCommand("strace -f -qq -o /dev/null true 2>&1", &status);
    return status == 0;
}

// A number from the environment, for the long loops' trial counts and seeds.
inline int EnvNumber(const char* name, int fallback) {
    const char* value = getenv(name);
    return value && *value ? atoi(value) : fallback;
}

// One line on the trials of a kill loop, printed and recorded so that a failing seed can be rerun.
inline std::string InterruptionSummary(const std::string& subject, int trials, int correct, unsigned seed,
                                       bool bySyscall, const std::map<std::string, int>& killedAt,
                                       const std::map<std::string, int>& stages) {
    std::string summary = subject + " trials: " + std::to_string(trials) + ", correct: " + std::to_string(correct) +
                          ", seed " + std::to_string(seed) + (bySyscall ? ", killed at syscalls:" : ", killed by time");
    for (const auto& [call, n] : killedAt) summary += " " + call + "=" + std::to_string(n);
    summary += "; stage reached:";
    for (const auto& [stage, n] : stages) summary += " " + stage + "=" + std::to_string(n);
    return summary;
}

}  // namespace testing_support
