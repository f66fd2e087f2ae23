#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "ferry/base/ProgressIndicator.h"

// "812 B", "12.3 kB", "45.6 MB", "1.23 GB": decimal units, as the library's log lines use.
std::string FormatBytes(uint64_t bytes);
// "0:04", "12:34", "1:02:03"; "--:--" for a time not known yet.
std::string FormatDuration(double seconds);

// The text of one progress report: the stage, the percentage, with a byte total the bytes done
// of it and the speed, the time left, then the library's message. The bytes done are read off
// the fraction, which the library reports by bytes.
std::string FormatProgressLine(const char* stage, double fraction, uint64_t totalBytes, double elapsedSeconds,
                               const std::string& message);

// Progress of one stage on standard error when it is a terminal: one line rewritten in place and
// cut to the terminal's width, ended when the stage ends. Nothing at all when standard error is
// not a terminal, so that logs and pipes get the command's plain lines only.
class TerminalProgress {
public:
    // totalBytes 0: the stage has no byte count.
    explicit TerminalProgress(const char* stage, uint64_t totalBytes = 0);
    ~TerminalProgress();
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    // The callable keeps a pointer to this object, which must outlive it.
    Ferry::ProgressCallback Callback();

private:
    void Show(double fraction, const char* message);

    const char* _stage;
    uint64_t _totalBytes;
    bool _enabled;
    bool _shown = false;
    std::chrono::steady_clock::time_point _start;
    std::chrono::steady_clock::time_point _lastShown;
};
