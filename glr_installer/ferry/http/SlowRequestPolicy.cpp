/*
 * Decides when a running request has become too slow to keep, and holds the process-wide numbers
 * for that decision. The shared policy sits behind a mutex and is handed out and replaced as a
 * whole copy, so a reader never sees it half changed. Environment overrides go through the same
 * two accessors. The verdict itself depends on its arguments alone and touches no shared state.
 */
#include "ferry/http/SlowRequestPolicy.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "ferry/base/Logging.h"

namespace Ferry {

namespace {

struct DefaultPolicy {
    std::mutex mutex;
    SlowRequestPolicy policy;
};

DefaultPolicy& Default() {
    // Allocated once and never deleted, so it stays usable while other static objects are
    // destroyed at exit.
    static DefaultPolicy* holder = new DefaultPolicy();
    return *holder;
}

// The variable's value as a positive finite number, `fallback` when it is not set.
double PositiveFromEnvironment(const char* name, double fallback) {
    const char* text = getenv(name);
    if (!text)
        return fallback;
    char* end = nullptr;
    // strtod reports overflow through errno but does not reset it on success, so an old error must
    // be cleared first.
    errno = 0;
    const double value = strtod(text, &end);
    // `*end` refuses trailing text such as "30s". errorf throws, so the return below is reached
    // with a good value.
    if (!*text || *end || errno != 0 || !std::isfinite(value) || value <= 0.0)
        g_logger->errorf("%s must be a positive number, not \"%s\"", name, text);
    return value;
}

}  // namespace

SlowRequestPolicy DefaultSlowRequestPolicy() {
    DefaultPolicy& holder = Default();
    std::lock_guard<std::mutex> lock(holder.mutex);
    return holder.policy;
}

void SetDefaultSlowRequestPolicy(const SlowRequestPolicy& policy) {
    DefaultPolicy& holder = Default();
    std::lock_guard<std::mutex> lock(holder.mutex);
    holder.policy = policy;
}

void ApplySlowRequestEnvironment() {
    SlowRequestPolicy policy = DefaultSlowRequestPolicy();
    policy.allowanceSeconds = PositiveFromEnvironment("FERRY_REQUEST_ALLOWANCE", policy.allowanceSeconds);
    policy.leastBytesPerSecond = PositiveFromEnvironment("FERRY_REQUEST_LEAST_SPEED", policy.leastBytesPerSecond);
    policy.judgeAfterSeconds = PositiveFromEnvironment("FERRY_REQUEST_JUDGE_AFTER", policy.judgeAfterSeconds);
    // Stored after all three variables were read: a bad one throws earlier and leaves the default
    // policy as it was.
    SetDefaultSlowRequestPolicy(policy);
}

std::string SlowRequestVerdict(const SlowRequestPolicy& policy, const RequestPace& pace) {
    const double elapsed = pace.elapsedSeconds;
    if (elapsed <= 0.0)
        return "";
    const double speed = double(pace.receivedBytes) / elapsed;
    // With an unknown size (0) the bytes received so far stand in, so the budget grows as they
    // arrive.
    const uint64_t expected = std::max(pace.expectedBytes, pace.receivedBytes);
    // With the built-in numbers, 8192000 expected bytes get 30 + 1000 = 1030 seconds.
    const double budget = policy.allowanceSeconds + double(expected) / policy.leastBytesPerSecond;
    if (elapsed > budget)
        return formatMessage(
            "%llu of %llu bytes in %.1f s (%.0f bytes/s), over the time budget of %.1f s "
            "(%.0f s and %.0f bytes/s)",
            (unsigned long long)pace.receivedBytes, (unsigned long long)expected, elapsed, speed, budget,
            policy.allowanceSeconds, policy.leastBytesPerSecond);
    // Both speed limits must be undercut. If another request reached 4000000 bytes/s, a twentieth
    // is 200000, but the ceiling of 131072 decides; at 1000000 the limit is 50000.
    if (elapsed >= policy.judgeAfterSeconds && pace.bestOtherBytesPerSecond > 0.0 &&
        speed < policy.relativeCeilingBytesPerSecond && speed < policy.farBelowFraction * pace.bestOtherBytesPerSecond)
        return formatMessage(
            "%llu of %llu bytes in %.1f s (%.0f bytes/s), far below the %.0f bytes/s another "
            "request achieved",
            (unsigned long long)pace.receivedBytes, (unsigned long long)expected, elapsed, speed,
            pace.bestOtherBytesPerSecond);
    return "";
}

}  // namespace Ferry
