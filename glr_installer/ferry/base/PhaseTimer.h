#pragma once

// How long a long phase took, and how much it moved, in one line for a log or a terminal:
// "Analysed 3,296 MB in 18.1 s (182 MB/s)".

#include <chrono>
#include <cstdint>
#include <string>

namespace Ferry {

// Decimal units as the installer shows sizes: "512 bytes", "2.3 kB", "45.1 MB", "3,296 MB".
std::string FormatByteAmount(double bytes);
// "0.4 s", "18.1 s", "2 min 5 s", "1 h 2 min".
std::string FormatDuration(double seconds);
// "<verb> in <duration>".
std::string DescribePhase(const std::string& verb, double seconds);
// "<verb> <amount> in <duration> (<speed>)"; no speed when nothing moved or the phase was too
// short to tell one.
std::string DescribePhase(const std::string& verb, uint64_t bytes, double seconds);

// Started on construction, on a clock that wall-clock changes do not move.
class PhaseTimer {
public:
    PhaseTimer() : _start(std::chrono::steady_clock::now()) {}
    double Seconds() const;
    std::string Summary(const std::string& verb) const { return DescribePhase(verb, Seconds()); }
    std::string Summary(const std::string& verb, uint64_t bytes) const { return DescribePhase(verb, bytes, Seconds()); }

private:
    std::chrono::steady_clock::time_point _start;
};

}  // namespace Ferry
