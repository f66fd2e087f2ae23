#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ferry/base/Executor.h"
#include "ferry/base/Logging.h"

namespace testing_support {

// A fresh empty directory, removed with everything in it when the object dies.
class ScopedTempDir {
public:
    ScopedTempDir();
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::string& path() const { return _path; }
    // path() + "/" + rel
    std::string operator/(const std::string& rel) const { return _path + "/" + rel; }

private:
    std::string _path;
};

// Runs `action` and returns the message of the Ferry::ErrorException it throws,
// or "<no error>" when it returns normally.
std::string ErrorOf(const std::function<void()>& action);

// Collects messages instead of printing them, and restores the previous logger on destruction.
class CapturingLogger : public Ferry::Logger {
public:
    CapturingLogger();
    ~CapturingLogger() override;
    void Message(Ferry::LogCode code, Ferry::Severity severity, const char* message) override;

    struct Line {
        Ferry::LogCode code;
        Ferry::Severity severity;
        std::string text;
    };
    std::vector<Line> lines;
    bool Contains(const std::string& text) const;
    // Lines of `severity` holding `text`.
    int Count(const std::string& text, Ferry::Severity severity) const;

private:
    Ferry::Logger* _previous;
};

// An executor of `threads` workers (0: one per hardware thread), one per count for the whole run.
Ferry::Executor& TestExecutor(int threads);

void WriteFile(const std::string& path, const std::string& contents);
std::string ReadFile(const std::string& path);
// Runs a shell command and returns its standard output; `exitCode` receives its status.
std::string RunCommand(const std::string& command, int* exitCode = nullptr);
// Single-quotes a text for the shell.
std::string ShellQuote(const std::string& text);

// A command prefix that runs the command after it and then writes into `reportFile` the peak
// resident memory, in KiB, of that command and every process it waited for.
std::string PeakMemoryWrapper(const std::string& reportFile);
// The figure PeakMemoryWrapper wrote; -1 when there is none.
long ReadPeakMemoryKb(const std::string& reportFile);
// AddressSanitizer keeps freed memory resident in its quarantine: in a sanitized build the peak
// says nothing about what the program itself holds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool PEAK_MEMORY_MEANINGFUL = false;
#elif defined(__has_feature)
inline constexpr bool PEAK_MEMORY_MEANINGFUL = !__has_feature(address_sanitizer);
#else
inline constexpr bool PEAK_MEMORY_MEANINGFUL = true;
#endif

}  // namespace testing_support
