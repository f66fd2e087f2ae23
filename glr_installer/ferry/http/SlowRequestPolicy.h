#pragma once

// When a request that still brings bytes is given up anyway: curl's low-speed limit only catches
// a source that nearly stops, while one that trickles just above it would hold a download for
// hours. A request given up this way fails its URL, so that the bytes come from another source.

#include <cstdint>
#include <string>

namespace Ferry {

struct SlowRequestPolicy {
    // Every request may take this long plus its bytes at the least speed: connecting, a server's
    // first byte and short stalls fit in half a minute, and below 8 KB/s the game's gigabytes would
    // take days, while even a poor mobile line does many times better.
    double allowanceSeconds = 30.0;
    double leastBytesPerSecond = 8192.0;
    // A request is compared with the others of its download only after this long, when a slow
    // start (a new connection, a cold cache) no longer weighs in its average.
    double judgeAfterSeconds = 15.0;
    // "Far below": a twentieth of the best average another request achieved. Only a request under
    // the ceiling is given up this way: a source that fast is worth keeping even when another is
    // faster, for it may be the only one that has the file.
    double farBelowFraction = 0.05;
    double relativeCeilingBytesPerSecond = 131072.0;
};

// The policy of every downloader that is not given one; the defaults above until changed.
SlowRequestPolicy DefaultSlowRequestPolicy();
void SetDefaultSlowRequestPolicy(const SlowRequestPolicy& policy);
// Overrides the default policy's numbers from FERRY_REQUEST_ALLOWANCE (seconds),
// FERRY_REQUEST_LEAST_SPEED (bytes per second) and FERRY_REQUEST_JUDGE_AFTER (seconds), where set:
// tests and players on unusual lines need other numbers than the built-in ones. Throws
// ErrorException for a value that is no positive number.
void ApplySlowRequestEnvironment();

// What one running request has done so far.
struct RequestPace {
    uint64_t expectedBytes = 0;  // what the request asks for; 0 when not known yet
    uint64_t receivedBytes = 0;
    double elapsedSeconds = 0.0;
    double bestOtherBytesPerSecond = 0.0;  // of the finished requests of the same download; 0: none
};

// Why the request is to be given up now, naming its numbers; empty while it may go on.
std::string SlowRequestVerdict(const SlowRequestPolicy& policy, const RequestPace& pace);

}  // namespace Ferry
