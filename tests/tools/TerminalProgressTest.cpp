/*
 * Pins the exact text of the progress display by calling its formatting functions directly,
 * without a terminal or a clock. Elapsed time is passed in as a plain number, so speed and time
 * left can be worked out by hand.
 */
#include "TerminalProgress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

TEST(TerminalProgress, FormatsBytesAndDurations) {
    // Units are powers of 1000, and gigabytes get two decimals and are the largest unit. 999949 is
    // 999.949 kB and shows as 999.9 kB.
    const std::pair<uint64_t, const char*> bytes[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1.0 kB"},
        {999949, "999.9 kB"},
        {12345678, "12.3 MB"},
        {3296000000ull, "3.30 GB"},
        {5000000000000ull, "5000.00 GB"},
    };
    for (const auto& [value, text] : bytes) EXPECT_EQ(FormatBytes(value), text) << value;

    // Seconds are rounded before they are split, so 59.6 becomes 1:00 and not 0:60. 3723 is 3600 +
    // 2 * 60 + 3, so 1:02:03. Negative, infinite and undefined values show as dashes.
    const std::pair<double, const char*> durations[] = {
        {0.0, "0:00"},     {4.4, "0:04"},   {59.6, "1:00"},      {754, "12:34"},
        {3723, "1:02:03"}, {-1.0, "--:--"}, {INFINITY, "--:--"}, {NAN, "--:--"},
    };
    for (const auto& [value, text] : durations) EXPECT_EQ(FormatDuration(value), text) << value;
}

TEST(TerminalProgress, LineShowsBytesSpeedAndTimeLeft) {
    struct Case {
        const char* name;
        double fraction;
        uint64_t totalBytes;
        double elapsed;
        const char* message;
        std::string line;
    };
    // In the first case 10 MB in 2 s is 5 MB/s, so the other 30 MB need 6 s. Without a byte count
    // the time left comes from the fraction alone: half took 10 s, so 10 s remain. A fraction of
    // 1.7 counts as 1 and NaN as 0.
    const Case cases[] = {
        {"a quarter in 2 s", 0.25, 40000000, 2.0, "Downloading \"http://x/a.pk4\"...",
         "Downloading [ 25%] 10.0 MB of 40.0 MB, 5.0 MB/s, 0:06 left  Downloading \"http://x/a.pk4\"..."},
        {"done", 1.0, 40000000, 8.0, "", "Downloading [100%] 40.0 MB of 40.0 MB, 5.0 MB/s, 0:00 left"},
        {"too early to estimate", 0.01, 40000000, 0.1, "",
         "Downloading [  1%] 400.0 kB of 40.0 MB, --- B/s, --:-- left"},
        {"nothing done yet", 0.0, 40000000, 3.0, "", "Downloading [  0%] 0 B of 40.0 MB, --- B/s, --:-- left"},
        {"no byte count", 0.5, 0, 10.0, "Repacking", "Downloading [ 50%], 0:10 left  Repacking"},
        {"fraction out of range", 1.7, 1000, 1.0, "", "Downloading [100%] 1.0 kB of 1.0 kB, 1.0 kB/s, 0:00 left"},
        {"fraction not a number", NAN, 1000, 1.0, "", "Downloading [  0%] 0 B of 1.0 kB, --- B/s, --:-- left"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatProgressLine("Downloading", c.fraction, c.totalBytes, c.elapsed, c.message), c.line) << c.name;
}
