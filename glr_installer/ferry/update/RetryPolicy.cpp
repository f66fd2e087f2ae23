/*
 * Keeps one process-wide default retry policy behind a mutex and lets an environment variable
 * replace its pauses. Callers get and set whole copies under the lock, so a fetch keeps the policy
 * it started with. The text is parsed completely before anything is stored, so a refused value
 * leaves the previous default in place.
 */
#include "ferry/update/RetryPolicy.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "ferry/base/Logging.h"

namespace Ferry {

namespace {

// At most this many retries, each at most this long: a mistyped value must not hold a run.
constexpr size_t MAX_RETRIES = 10;
constexpr double MAX_PAUSE_SECONDS = 600.0;

struct DefaultPolicy {
    std::mutex mutex;
    RetryPolicy policy;
};

DefaultPolicy& Default() {
    // Allocated once and not deleted, so the mutex and policy remain usable even while other
    // static objects are destroyed at exit.
    static DefaultPolicy* holder = new DefaultPolicy();
    return *holder;
}

std::vector<double> ParsePauses(const char* name, const std::string& text) {
    std::vector<double> pauses;
    if (text.empty())
        return pauses;
    size_t begin = 0;
    while (true) {
        const size_t comma = text.find(',', begin);
        const std::string item = text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        char* end = nullptr;
        errno = 0;
        const double value = strtod(item.c_str(), &end);
        // An empty item needs its own test: for "1,,2" strtod converts nothing and `*end` is
        // already the terminator. `*end` catches trailing text as in "2s". The count is tested
        // before the push, so an eleventh pause is refused; errorf throws.
        if (item.empty() || *end || errno != 0 || !std::isfinite(value) || value < 0.0 || value > MAX_PAUSE_SECONDS ||
            pauses.size() == MAX_RETRIES)
            g_logger->errorf("%s must list at most %zu pauses of 0 to %.0f seconds, as \"0.5,2,5\", not \"%s\"", name,
                             MAX_RETRIES, MAX_PAUSE_SECONDS, text.c_str());
        pauses.push_back(value);
        if (comma == std::string::npos)
            return pauses;
        begin = comma + 1;
    }
}

}  // namespace

RetryPolicy DefaultRetryPolicy() {
    DefaultPolicy& holder = Default();
    std::lock_guard<std::mutex> lock(holder.mutex);
    return holder.policy;
}

void SetDefaultRetryPolicy(const RetryPolicy& policy) {
    DefaultPolicy& holder = Default();
    std::lock_guard<std::mutex> lock(holder.mutex);
    holder.policy = policy;
}

void ApplyRetryEnvironment() {
    const char* name = "FERRY_RETRY_PAUSES";
    const char* text = getenv(name);
    if (!text)
        return;
    RetryPolicy policy = DefaultRetryPolicy();
    policy.pauseSeconds = ParsePauses(name, text);
    SetDefaultRetryPolicy(policy);
}

}  // namespace Ferry
