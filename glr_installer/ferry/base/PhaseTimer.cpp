/*
 * Turns byte counts and elapsed seconds into short text for progress lines. DescribePhase joins
 * the amount, the duration and, where meaningful, a speed formatted like any other amount;
 * PhaseTimer supplies the seconds.
 */
#include "ferry/base/PhaseTimer.h"

#include <cmath>
#include <cstdio>

namespace Ferry {

namespace {

// Shorter phases give a speed that says more about the clock than about the transfer.
const double MIN_SECONDS_FOR_SPEED = 0.05;

// A comma goes in wherever the digits left are a multiple of three: in 3296 that is before the 2,
// giving "3,296".
std::string WithThousandsSeparators(uint64_t value) {
    std::string digits = std::to_string(value);
    std::string result;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            result += ',';
        result += digits[i];
    }
    return result;
}

// `format` must take exactly one double; text beyond 63 characters is cut.
std::string Printed(const char* format, double value) {
    char text[64];
    snprintf(text, sizeof(text), format, value);
    return text;
}

}  // namespace

std::string FormatByteAmount(double bytes) {
    // Each unit holds while its rounded figure stays below the next unit's threshold.
    if (bytes < 999.5)
        return Printed(bytes >= 0.5 && bytes < 1.5 ? "%.0f byte" : "%.0f bytes", bytes);
    double kilo = bytes / 1e3;
    // 99,960 bytes would print as "100.0 kB" here, so it falls through and becomes "100 kB".
    if (kilo < 99.95)
        return Printed("%.1f kB", kilo);
    if (kilo < 999.5)
        return Printed("%.0f kB", kilo);
    double mega = bytes / 1e6;
    if (mega < 99.95)
        return Printed("%.1f MB", mega);
    return WithThousandsSeparators(uint64_t(std::llround(mega))) + " MB";
}

std::string FormatDuration(double seconds) {
    // 59.97 would round to "60.0 s"; it goes on to become "1 min 0 s" instead.
    if (seconds < 59.95)
        return Printed("%.1f s", seconds < 0 ? 0.0 : seconds);
    // Rounded before splitting, so 119.7 gives "2 min 0 s", not "1 min 60 s".
    long long total = std::llround(seconds);
    if (total < 3600)
        return std::to_string(total / 60) + " min " + std::to_string(total % 60) + " s";
    return std::to_string(total / 3600) + " h " + std::to_string(total % 3600 / 60) + " min";
}

std::string DescribePhase(const std::string& verb, double seconds) {
    return verb + " in " + FormatDuration(seconds);
}

std::string DescribePhase(const std::string& verb, uint64_t bytes, double seconds) {
    std::string line = verb + " " + FormatByteAmount(double(bytes)) + " in " + FormatDuration(seconds);
    // The minimum duration also rules out a division by zero.
    if (bytes > 0 && seconds >= MIN_SECONDS_FOR_SPEED)
        line += " (" + FormatByteAmount(double(bytes) / seconds) + "/s)";
    return line;
}

// Does not stop the timer; later calls measure from the same start.
double PhaseTimer::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
}

}  // namespace Ferry
