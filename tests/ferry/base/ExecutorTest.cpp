/*
 * Tests how an Executor and the helpers built on it get work done, by worker threads or by the
 * thread that waits for it. Tasks are handed over with TaskGroup::Run; Wait returns once they have
 * ended and passes on what one of them threw. The last test keeps all workers busy, or runs inside
 * the only one, to show that waiting never depends on a free worker.
 */
#include "ferry/base/Executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ferry/base/BackgroundHash.h"
#include "ferry/base/Logging.h"
#include "ferry/base/OrderedJobs.h"
#include "ferry/base/OrderedPipeline.h"
#include "ferry/base/ParallelFor.h"
#include "support/TestSupport.h"

using namespace Ferry;
using testing_support::CapturingLogger;

namespace {

// Keeps every worker of an executor busy until released: the state in which work that waits for
// other work would starve if waiting did not run it.
class Occupied {
public:
    // Returns only once all the blocking tasks have started, each holding a thread of its own. It
    // waits on the condition and not on the group, because a group's Wait could run a blocking
    // task on this very thread. The executor must have at least `workers` free workers, or the
    // constructor would never return.
    Occupied(Executor& executor, int workers) : _group(executor) {
        for (int i = 0; i < workers; i++)
            _group.Run([this] {
                std::unique_lock<std::mutex> guard(_lock);
                _started++;
                _changed.notify_all();
                // The wait gives up _lock while it sleeps, which lets the other tasks in to count
                // themselves.
                _changed.wait(guard, [this] { return _released; });
            });
        std::unique_lock<std::mutex> guard(_lock);
        _changed.wait(guard, [&] { return _started == workers; });
    }
    ~Occupied() {
        {
            // The flag is set under the lock so that no task can miss the wake-up between testing
            // it and going to sleep. The group is destroyed after this body and before the lock
            // and condition its tasks still use.
            std::lock_guard<std::mutex> guard(_lock);
            _released = true;
        }
        _changed.notify_all();
    }

private:
    std::mutex _lock;
    std::condition_variable _changed;
    int _started = 0;
    bool _released = false;
    TaskGroup _group;  // last: ends after the release
};

TEST(Executor, ResolvesThreadCountsWithAFallbackForUnknownHardware) {
    // A positive request is taken as it is, whatever the hardware. Zero or less means the
    // hardware's count, and a hardware count of 0 stands for unknown and gives 1: {-2, 8} gives 8,
    // {0, 0} gives 1.
    struct Case {
        int requested;
        unsigned hardware;
        int expected;
    };
    const Case cases[] = {{1, 16, 1}, {3, 16, 3}, {3, 0, 3}, {0, 16, 16}, {-2, 8, 8}, {0, 0, 1}, {-1, 0, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(ResolveThreadsCount(c.requested, c.hardware), c.expected) << c.requested << " " << c.hardware;
}

TEST(Executor, WaitingRunsTheWorkNoWorkerTook) {
    Executor callerOnly{Executor::CallerOnly()};
    EXPECT_EQ(callerOnly.Threads(), 1);
    TaskGroup group(callerOnly);
    std::set<std::thread::id> ranOn;
    // The set needs no lock, since with no workers every task runs on this thread, inside Wait.
    for (int i = 0; i < 5; i++) group.Run([&] { ranOn.insert(std::this_thread::get_id()); });
    group.Wait();
    EXPECT_EQ(ranOn, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(Executor, StartsNoMoreWorkersThanItWasSizedFor) {
    Executor executor(3);
    EXPECT_EQ(executor.Threads(), 3);
    std::mutex lock;
    std::set<std::thread::id> ranOn;
    TaskGroup group(executor);
    for (int i = 0; i < 200; i++)
        group.Run([&] {
            // Sleeping outside the lock lets tasks overlap and gives the workers time to take some
            // before the waiting thread has run them all.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            std::lock_guard<std::mutex> guard(lock);
            ranOn.insert(std::this_thread::get_id());
        });
    group.Wait();
    ranOn.erase(std::this_thread::get_id());  // the waiting thread helps
    EXPECT_LE(ranOn.size(), 3u);
    EXPECT_GE(ranOn.size(), 1u);
}

// An error logged on a worker is held there and written once, by the thread that waits for it;
// other exceptions pass unchanged, and a cancelled task never runs.
TEST(Executor, FailuresAreWrittenOnceByTheWaitingThread) {
    CapturingLogger capture;
    Executor& executor = testing_support::TestExecutor(2);
    {
        TaskGroup group(executor);
        // errorf throws ErrorException after logging, so this one call tests both the held line
        // and the exception.
        group.Run([] { g_logger->errorf(lcMinizipError, "Minizip error %d", -103); });
        try {
            group.Wait();
            FAIL() << "no failure";
        } catch (const ErrorException& e) {
            EXPECT_STREQ(e.what(), "Minizip error -103");
            EXPECT_EQ(e.code, lcMinizipError);
        }
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0].severity, sevError);
        EXPECT_EQ(capture.lines[0].text, "Minizip error -103");
        // A second Wait must return normally: the failure was handed over by the first.
        group.Wait();  // forgotten once reported
    }
    {
        TaskGroup group(executor);
        group.Run([] { throw std::out_of_range("index 3"); });
        EXPECT_THROW(group.Wait(), std::out_of_range);
    }
    {
        // With no workers, nothing can start the task between Run and Cancel, so the outcome does
        // not depend on timing.
        Executor callerOnly{Executor::CallerOnly()};
        TaskGroup group(callerOnly);
        bool ran = false;
        group.Run([&] { ran = true; });
        group.Cancel();
        group.Wait();
        EXPECT_FALSE(ran);
    }
    // Still the single line from the first block: the out_of_range was passed on without being
    // logged.
    EXPECT_EQ(capture.lines.size(), 1u);
}

// Each of the ways work is run, waited for while every worker of its executor is busy with
// other work, or by work running on that executor's only worker: all of it still completes.
TEST(Executor, WorkThatWaitsForWorkCompletesWithAllWorkersBusy) {
    struct Case {
        const char* name;
        std::function<void(Executor&)> run;
    };
    const std::string bytes(3u << 20, 'x');
    const Case cases[] = {
        {"parallel for",
         [](Executor& executor) {
             std::atomic<int> sum{0};
             ParallelFor(
                 executor, 0, 100, [&](int i) { sum += i; }, 3);
             EXPECT_EQ(sum, 4950);
         }},
        {"ordered jobs that each run a parallel for",
         [](Executor& executor) {
             std::atomic<int> calls{0};
             OrderedJobs jobs(executor, 4, 4, [&](int, const std::atomic<bool>&) {
                 ParallelFor(
                     executor, 0, 10, [&](int) { calls++; }, 1);
                 return true;
             });
             // Four jobs of ten calls each make the 40 expected below.
             for (int i = 0; i < 4; i++) jobs.Wait(i);
             EXPECT_EQ(calls, 40);
         }},
        {"ordered pipeline",
         [](Executor& executor) {
             std::vector<int> committed;
             OrderedPipeline pipeline(executor, 4, 1 << 20);
             // Each buffer carries its own index, so the committed list shows directly whether the
             // commits kept the order of Submit.
             for (int i = 0; i < 5; i++)
                 pipeline.Submit(
                     OrderedPipeline::Buffer(1, uint8_t(i)), [](OrderedPipeline::Buffer&) {},
                     [&](const OrderedPipeline::Buffer& buffer) { committed.push_back(buffer[0]); });
             EXPECT_TRUE(pipeline.Drain() == nullptr);
             EXPECT_EQ(committed, (std::vector<int>{0, 1, 2, 3, 4}));
         }},
        {"background hash with a full queue",
         [&bytes](Executor& executor) {
             BackgroundHash hash(executor, 256u << 10);
             // 3 MiB is 768 pieces of 4096 bytes exactly, so no last piece needs cutting. The
             // queue holds 256 KiB, so Feed has to get room while no worker is free.
             for (size_t at = 0; at < bytes.size(); at += 4096) hash.Feed(bytes.data() + at, 4096);
             EXPECT_EQ(hash.Finish(), Hasher().Update(bytes.data(), bytes.size()).Finalize());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Executor executor(2);
            // Declared after the executor, so it is destroyed first and releases the workers
            // before the executor ends.
            Occupied busy(executor, 2);
            c.run(executor);
        }
        {
            Executor single(1);
            TaskGroup outer(single);
            // The case is itself a task here, so whatever it waits for has to be run by the
            // waiting thread if the single worker is taken.
            outer.Run([&] { c.run(single); });
            outer.Wait();
        }
    }
}

}  // namespace
