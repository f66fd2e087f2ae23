/*
 * Checks that OrderedJobs runs numbered jobs on several threads while its results look as if they
 * had run one by one. Each job gets its index and a stopping flag, and returns true when done,
 * returns false when it gave up, or throws. Wait(index) reports the outcome, which FailureOf turns
 * into a string. Atomic flags and counters force the interleavings that matter, so a job that is
 * wrongly never stopped makes a test hang rather than fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ferry/base/OrderedJobs.h"
#include "support/TestSupport.h"

using namespace Ferry;

namespace {

// The message of what Wait(index) throws, or "" when it returns.
std::string FailureOf(OrderedJobs& jobs, int index) {
    try {
        jobs.Wait(index);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Yields while it spins, so that the job which is to set the flag gets to run even on a single
// processor.
void WaitUntil(const std::atomic<bool>& stopping) {
    while (!stopping) std::this_thread::yield();
}

}  // namespace

TEST(OrderedJobs, RunsEveryJobOnceWithAtMostThatManyAtATime) {
    struct Case {
        int count, threads;
    };
    // With no jobs, construction and destruction must still end cleanly. With 0 threads the five
    // jobs must run all the same, and the limit checked below becomes one at a time.
    const Case cases[] = {{0, 3}, {1, 4}, {10, 1}, {10, 3}, {40, 8}, {5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " jobs on " + std::to_string(c.threads));
        std::mutex lock;
        std::vector<int> started;
        std::atomic<int> running{0}, mostRunning{0};
        // Declared after the variables its jobs refer to, so it is destroyed first and no job
        // outlives them.
        OrderedJobs jobs(testing_support::TestExecutor(c.threads), c.count, c.threads,
                         [&](int index, const std::atomic<bool>&) {
                             int now = ++running;
                             int seen = mostRunning;
                             // Raises the maximum without a lock. A failed exchange loads the
                             // current value into seen: with now 3 and seen 2, if another job has
                             // stored 4 meanwhile, seen becomes 4 and the loop ends.
                             while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
                             }
                             {
                                 std::lock_guard<std::mutex> guard(lock);
                                 started.push_back(index);
                             }
                             std::this_thread::yield();
                             running--;
                             return true;
                         });
        // Waiting for each job also makes it sound to read started below without the lock, as the
        // jobs have finished adding to it.
        for (int i = 0; i < c.count; i++) EXPECT_EQ(FailureOf(jobs, i), "");
        std::vector<int> all(size_t(c.count));
        for (int i = 0; i < c.count; i++) all[size_t(i)] = i;
        // Taken in index order, so each start comes after the ones below it began.
        EXPECT_EQ(started.size(), all.size());
        // Jobs race for the lock after they start, so the order of the entries may vary. Sorted, a
        // skipped or repeated index still shows.
        std::sort(started.begin(), started.end());
        EXPECT_EQ(started, all);
        EXPECT_LE(mostRunning.load(), std::max(c.threads, 1));
    }
}

// Whichever fails first in time, the failure reported is the one that running the jobs one at a
// time would meet: a failure stops only the jobs after it.
TEST(OrderedJobs, ReportsTheFailureThatOneThreadWouldMeet) {
    struct Case {
        const char* label;
        int threads;
        bool earlierFails;               // job 1 fails too, once job 3 has
        std::vector<std::string> waits;  // what Wait(i) reports, in order
    };
    // In the first case job 1 succeeds although job 3 has failed, so waits 0 to 2 are empty and 3
    // and 4 report "three". In the second, job 1 throws after job 3, and its error takes over from
    // index 1 on, even for job 2, which did not fail itself.
    const Case cases[] = {
        {"a later job fails while an earlier one goes on", 4, false, {"", "", "", "three", "three"}},
        {"an earlier job fails after a later one", 4, true, {"", "one", "one", "one", "one"}},
        {"one thread", 1, false, {"", "", "", "three", "three"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::atomic<bool> threeFailed{false};
        OrderedJobs jobs(testing_support::TestExecutor(c.threads), 5, c.threads,
                         [&](int index, const std::atomic<bool>& stopping) -> bool {
                             if (index == 3) {
                                 threeFailed = true;
                                 throw std::runtime_error("three");
                             }
                             // With a single thread job 3 cannot start until job 1 returns, so
                             // waiting for it here would never end.
                             if (index == 1 && c.threads > 1) {
                                 WaitUntil(threeFailed);
                                 if (c.earlierFails)
                                     throw std::runtime_error("one");
                             }
                             if (index == 4) {
                                 WaitUntil(stopping);
                                 return false;
                             }
                             // A job before the failure must not be told to stop. If it were, it
                             // would return false here instead of counting as done.
                             return !stopping;
                         });
        for (size_t i = 0; i < c.waits.size(); i++) EXPECT_EQ(FailureOf(jobs, int(i)), c.waits[i]) << i;
    }
}

TEST(OrderedJobs, AFailureKeepsTheRestFromStarting) {
    std::atomic<int> started{0};
    // Job 0 throws at once and any other job holds its thread until told to stop, so two threads
    // can start at most two jobs. Waiting for job 999, which never starts, must return the first
    // failure instead of blocking.
    OrderedJobs jobs(testing_support::TestExecutor(2), 1000, 2,
                     [&](int index, const std::atomic<bool>& stopping) -> bool {
                         started++;
                         if (index == 0)
                             throw std::runtime_error("first");
                         WaitUntil(stopping);
                         return false;
                     });
    EXPECT_EQ(FailureOf(jobs, 0), "first");
    EXPECT_EQ(FailureOf(jobs, 999), "first");
    EXPECT_LE(started.load(), 2);
}

// Going out of scope, as when the caller itself fails, has running jobs give up and ends them.
TEST(OrderedJobs, EndingStopsTheRunningJobs) {
    std::atomic<int> running{0}, gaveUp{0};
    {
        // As many threads as jobs, because the loop below leaves the scope only once all three run
        // at the same time.
        OrderedJobs jobs(testing_support::TestExecutor(3), 3, 3, [&](int, const std::atomic<bool>& stopping) {
            running++;
            WaitUntil(stopping);
            gaveUp++;
            return false;
        });
        while (running < 3) std::this_thread::yield();
    }
    // The count is exact only because the destructor waits until the jobs have returned, not
    // merely until they are told to stop.
    EXPECT_EQ(gaveUp.load(), 3);
}
