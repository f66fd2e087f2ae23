// The one-line summaries of long phases: amounts, durations and speeds as people read them.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ferry/base/PhaseTimer.h"

namespace {

TEST(PhaseTimer, AmountsInDecimalUnitsThatNeverShowARoundedUpThreshold) {
    struct Case {
        double bytes;
        const char* text;
    };
    // The unit and the number of decimals follow from the rounded value: 999.6 would read as 1000
    // bytes, so it becomes 1.0 kB, and 99950 would read as 100.0 kB, so it drops the decimal. MB
    // is the largest unit, so bigger amounts get thousands separators.
    const Case cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {999.6, "1.0 kB"},
        {2345, "2.3 kB"},
        {99949, "99.9 kB"},
        {99950, "100 kB"},
        {999499, "999 kB"},
        {999500, "1.0 MB"},
        {45100000, "45.1 MB"},
        {99950000, "100 MB"},
        {3296000000.0, "3,296 MB"},
        {1234567890123.0, "1,234,568 MB"},
    };
    for (const Case& c : cases) EXPECT_EQ(Ferry::FormatByteAmount(c.bytes), c.text) << c.bytes;
}

TEST(PhaseTimer, DurationsInSecondsThenMinutesThenHours) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Rounding comes before the choice of form, so 59.96 gives "1 min 0 s" and never "60.0 s".
    // Negative times show as zero, and from an hour on the seconds are dropped: 3725 s is 1 h 2
    // min.
    const Case cases[] = {
        {-0.001, "0.0 s"},    {0.04, "0.0 s"},       {18.06, "18.1 s"},       {59.94, "59.9 s"},
        {59.96, "1 min 0 s"}, {125.4, "2 min 5 s"},  {3599.4, "59 min 59 s"}, {3599.6, "1 h 0 min"},
        {3725, "1 h 2 min"},  {90061, "25 h 1 min"},
    };
    for (const Case& c : cases) EXPECT_EQ(Ferry::FormatDuration(c.seconds), c.text) << c.seconds;
}

TEST(PhaseTimer, PhaseLinesWithSpeedOnlyWhenOneCanBeTold) {
    EXPECT_EQ(Ferry::DescribePhase("Analysed", 3296000000u, 18.1), "Analysed 3,296 MB in 18.1 s (182 MB/s)");
    EXPECT_EQ(Ferry::DescribePhase("Downloaded", 2300u, 0.5), "Downloaded 2.3 kB in 0.5 s (4.6 kB/s)");
    // No speed is given when nothing was moved or, as in the next case, the time is too short to
    // divide by sensibly.
    EXPECT_EQ(Ferry::DescribePhase("Downloaded", 0u, 3.0), "Downloaded 0 bytes in 3.0 s");
    EXPECT_EQ(Ferry::DescribePhase("Downloaded", 5000u, 0.001), "Downloaded 5.0 kB in 0.0 s");
    EXPECT_EQ(Ferry::DescribePhase("Finalized", 0.42), "Finalized in 0.4 s");
}

TEST(PhaseTimer, MeasuresFromConstruction) {
    Ferry::PhaseTimer timer;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double seconds = timer.Seconds();
    EXPECT_GE(seconds, 0.02);
    EXPECT_LT(seconds, 60.0);
    // rfind with position 0 tests only the start of the text, because the measured duration
    // differs from run to run.
    EXPECT_EQ(timer.Summary("Repacked", 0).rfind("Repacked 0 bytes in ", 0), 0u);
}

}  // namespace
