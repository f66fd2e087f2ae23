// Running a command under strace, for tests that kill or watch it at chosen syscalls.
#pragma once

#include <cstdlib>
#include <string>

#include "TestSupport.h"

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

}  // namespace testing_support
