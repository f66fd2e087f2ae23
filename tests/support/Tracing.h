// Running a command under strace, for tests that kill or watch it at chosen syscalls.
#pragma once

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// "a,b,c", for strace's -e trace=.
inline std::string TraceSet(const std::vector<std::string>& calls) {
    std::string set;
    for (const std::string& name : calls) set += (set.empty() ? "" : ",") + name;
    return set;
}

// The calls of an `strace -f -o` output, counted by name: of every process, or of the first one
// only; and those before the first line that holds `marker`, when one is given.
struct TracedCalls {
    std::map<std::string, int> total;
    std::map<std::string, int> beforeMarker;
    bool markerSeen = false;
};
inline TracedCalls CountTracedCalls(const std::string& trace, bool firstProcessOnly, const std::string& marker = "") {
    TracedCalls counted;
    std::istringstream lines(trace);
    std::string line, firstPid;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string pid, call;
        fields >> pid >> call;
        if (firstPid.empty())
            firstPid = pid;
        if ((firstProcessOnly && pid != firstPid) || call.find('(') == std::string::npos)
            continue;
        call = call.substr(0, call.find('('));
        if (!marker.empty() && !counted.markerSeen && line.find(marker) != std::string::npos)
            counted.markerSeen = true;
        counted.total[call]++;
        if (!counted.markerSeen)
            counted.beforeMarker[call]++;
    }
    return counted;
}

}  // namespace testing_support
