#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ferry/base/Logging.h"

namespace fuzz_support {

// Swallows every message: a fuzzer runs millions of inputs and the console would drown it.
// Errors still throw, because Logger::logv throws after Message returns.
class SilentLogger : public Ferry::Logger {
public:
    void Message(Ferry::LogCode, Ferry::Severity, const char*) override {}
};

// Installs the silent logger once per process.
void SilenceLogging();

// A directory of this process below $FUZZ_SCRATCH, else in memory-backed storage when there is
// any, made on first use and removed at a normal exit (scripts/fuzz.sh removes what a crash
// leaves); targets that need real files write their inputs there.
const std::string& ScratchDir();

// Replaces the file at `path` by `size` bytes of `data`.
void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size);

}  // namespace fuzz_support
