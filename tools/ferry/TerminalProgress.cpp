/*
 * Draws a single status line on standard error while a stage runs. The callback passes each report
 * to Show, which drops those that come too soon, has FormatProgressLine build the text, cuts it to
 * the terminal's width and overwrites the previous line. The destructor ends the line. The
 * formatting functions keep no state and can be used without a terminal.
 */
#include "TerminalProgress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ferry/base/Logging.h"

namespace {

// Redrawing more often than this only costs the terminal time; the last report always shows.
constexpr std::chrono::milliseconds REDRAW_INTERVAL(100);
// Before this much time the speed, and so the time left, mean little.
constexpr double MIN_SECONDS_FOR_ESTIMATE = 0.5;
constexpr size_t FALLBACK_COLUMNS = 80;

size_t TerminalColumns() {
    struct winsize size;
    // The call can succeed and still report 0 columns, which would break the cut in Show.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return FALLBACK_COLUMNS;
}

}  // namespace

std::string FormatBytes(uint64_t bytes) {
    const double value = double(bytes);
    if (bytes < 1000)
        return Ferry::formatMessage("%llu B", (unsigned long long)bytes);
    if (value < 1e6)
        return Ferry::formatMessage("%.1f kB", value * 1e-3);
    if (value < 1e9)
        return Ferry::formatMessage("%.1f MB", value * 1e-6);
    return Ferry::formatMessage("%.2f GB", value * 1e-9);
}

std::string FormatDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0)
        return "--:--";
    // Rounding comes before the split so that a carry reaches the minutes: 59.7 becomes 60 and
    // prints "1:00", not "0:60".
    long long total = (long long)std::llround(seconds);
    long long hours = total / 3600, minutes = total / 60 % 60, rest = total % 60;
    if (hours > 0)
        return Ferry::formatMessage("%lld:%02lld:%02lld", hours, minutes, rest);
    return Ferry::formatMessage("%lld:%02lld", minutes, rest);
}

std::string FormatProgressLine(const char* stage, double fraction, uint64_t totalBytes, double elapsedSeconds,
                               const std::string& message) {
    // std::clamp would let a NaN through, so a fraction that is not finite counts as 0 first.
    fraction = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
    const bool estimate = elapsedSeconds >= MIN_SECONDS_FOR_ESTIMATE && fraction > 0.0;
    // The cast truncates, so 0.999 shows 99% and 100% appears only at a fraction of 1.
    std::string line = Ferry::formatMessage("%s [%3d%%]", stage, int(fraction * 100.0));
    if (totalBytes > 0) {
        uint64_t done = uint64_t(std::llround(fraction * double(totalBytes)));
        line += " " + FormatBytes(done) + " of " + FormatBytes(totalBytes);
        line += estimate ? ", " + FormatBytes(uint64_t(double(done) / elapsedSeconds)) + "/s" : ", --- B/s";
    }
    // Assumes the rest goes at the average speed so far. A quarter of 4000000 bytes done in 10 s
    // gives "1.0 MB of 4.0 MB, 100.0 kB/s" and 10 * 0.75 / 0.25 = 30 s, "0:30 left". The -1 makes
    // FormatDuration print "--:--".
    double left = estimate ? elapsedSeconds * (1.0 - fraction) / fraction : -1.0;
    line += ", " + FormatDuration(left) + " left";
    if (!message.empty())
        line += "  " + message;
    return line;
}

// _lastShown starts one interval in the past so that the first report is drawn at once. The stage
// text is kept as a pointer and must outlive this object.
TerminalProgress::TerminalProgress(const char* stage, uint64_t totalBytes)
    : _stage(stage),
      _totalBytes(totalBytes),
      _enabled(isatty(STDERR_FILENO) != 0),
      _start(std::chrono::steady_clock::now()),
      _lastShown(_start - REDRAW_INTERVAL) {}

TerminalProgress::~TerminalProgress() {
    // Without a drawn line there is nothing to end, and a newline would leave a blank row.
    if (_enabled && _shown)
        fputc('\n', stderr);
}

Ferry::ProgressCallback TerminalProgress::Callback() {
    return [this](double fraction, const char* message) {
        Show(fraction, message);
        return 0;
    };
}

void TerminalProgress::Show(double fraction, const char* message) {
    if (!_enabled)
        return;
    auto now = std::chrono::steady_clock::now();
    if (now - _lastShown < REDRAW_INTERVAL && fraction < 1.0)
        return;
    _lastShown = now;
    double elapsed = std::chrono::duration<double>(now - _start).count();
    std::string line = FormatProgressLine(_stage, fraction, _totalBytes, elapsed, message ? message : "");
    // A line longer than the terminal wraps, and "\r" then rewrites only its last row.
    size_t columns = TerminalColumns();
    // One column stays free: 80 columns allow 79 characters.
    if (line.size() >= columns)
        line.resize(columns - 1);
    // Clearing to the end of the row removes what a longer previous line would leave behind.
    fprintf(stderr, "\r\033[K%s", line.c_str());
    fflush(stderr);
    _shown = true;
}
