#pragma once

// How often a source whose answers failed in a way that may pass by itself (UrlFailed::Transient)
// is asked again within a run, and after what pauses, before its files go to other sources.

#include <string>
#include <vector>

namespace Ferry {

struct RetryPolicy {
    // One pause per retry, growing: a restarting cache or a dropped line is often back within
    // seconds, and a source that is not is given up after 7.5 s in all.
    std::vector<double> pauseSeconds = {0.5, 2.0, 5.0};
};

// The policy of every fetch that is not given one; the defaults above until changed.
RetryPolicy DefaultRetryPolicy();
void SetDefaultRetryPolicy(const RetryPolicy& policy);
// Overrides the default pauses from FERRY_RETRY_PAUSES ("0.5,2,5": seconds, one per retry; "" for
// none), where set: tests must not wait seconds per retry. Throws ErrorException for a value that
// is not such a list.
void ApplyRetryEnvironment();

}  // namespace Ferry
