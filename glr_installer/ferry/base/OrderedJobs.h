#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ferry/base/Executor.h"

namespace Ferry {

// Jobs 0..count-1 run on an executor's workers, at most `threads` at once, taken in index order,
// while the caller waits for them one at a time, also in index order (running a job no worker has
// taken yet itself, when fewer than `threads` run). A job that throws stops the jobs after it:
// those not started never start, and the running ones see `stopping` set and return early. The
// jobs before it go on, since one of them may fail too. So the failure reported is the one that
// running the jobs one at a time in order would meet first, whatever the threads' timing.
class OrderedJobs {
public:
    // Returns false when it gave up early because `stopping` was set.
    using Job = std::function<bool(int index, const std::atomic<bool>& stopping)>;

    OrderedJobs(Executor& executor, int count, int threads, Job job);
    // Stops every job that has not ended and waits for the running ones.
    ~OrderedJobs();
    OrderedJobs(const OrderedJobs&) = delete;
    OrderedJobs& operator=(const OrderedJobs&) = delete;

    // Waits until job `index` has ended; rethrows the first failure at or before it.
    void Wait(int index);
    // Keeps the jobs not started from starting, and has the running ones give up.
    void Stop();

private:
    enum class State { Waiting, Running, Done, GaveUp, Failed };
    // Runs the jobs not taken yet while there are some and fewer than `threads` run; with `upTo`,
    // only while they are not after it.
    void Work(int upTo = INT_MAX);
    void StopFrom(int index);             // under _lock
    bool SettledBefore(int index) const;  // under _lock

    const Job _job;
    const int _count;
    const int _maxRunning;
    std::mutex _lock;
    std::condition_variable _changed;
    std::vector<State> _states;
    std::vector<std::exception_ptr> _failures;
    std::unique_ptr<std::atomic<bool>[]> _stopping;
    int _next = 0;
    int _running = 0;
    int _stopFrom = INT_MAX;  // no job from this index on starts or goes on
    int _firstFailed = INT_MAX;
    TaskGroup _workers;  // last: they end before the state they use goes
};

}  // namespace Ferry
