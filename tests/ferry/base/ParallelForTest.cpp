/*
 * Checks which indices ParallelFor hands to its body, on which threads and in what order, and how
 * an exception leaves the loop. The bodies record their calls in a counter or a list, which the
 * test inspects once ParallelFor has returned or thrown. With one thread the body runs on the
 * caller's own thread, and exact call lists can be compared; with other counts only per-block
 * order and totals are fixed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ferry/base/Logging.h"
#include "ferry/base/ParallelFor.h"
#include "support/TestSupport.h"

using namespace Ferry;
using testing_support::CapturingLogger;

TEST(ParallelFor, EmptyRangeCallsNothing) {
    for (int threads : {1, 3, 0}) {
        std::atomic<int> calls{0};
        Executor executor(threads);
        ParallelFor(
            executor, 5, 5, [&](int) { calls++; }, 1);
        // A begin beyond the end counts as empty too, not as a negative number of iterations.
        ParallelFor(
            executor, 7, 2, [&](int) { calls++; }, 4);
        EXPECT_EQ(calls, 0) << threads;
    }
}

TEST(ParallelFor, CallsEveryIndexOnceInBlocks) {
    struct Case {
        int begin, end, threads, blockSize;
    };
    const Case cases[] = {{0, 10, 3, 4}, {0, 10, 1, 4}, {-5, 250, 0, 1}, {3, 4, 8, 16}, {0, 1000, 4, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.begin) + ".." + std::to_string(c.end) + " threads " + std::to_string(c.threads) +
                     " block " + std::to_string(c.blockSize));
        // Bodies may append from several threads at once. The lock also keeps each thread's calls
        // in their real order, which the in-block check below depends on.
        std::mutex lock;
        std::vector<std::pair<int, std::thread::id>> calls;
        Executor executor(c.threads);
        ParallelFor(
            executor, c.begin, c.end,
            [&](int i) {
                std::lock_guard<std::mutex> guard(lock);
                calls.emplace_back(i, std::this_thread::get_id());
            },
            c.blockSize);

        std::map<int, std::thread::id> threadOf;
        // emplace refuses a key it already holds, so a repeated index fails here. The size and
        // both ends then rule out gaps: ten distinct keys from 0 to 9 can only be 0..9.
        for (const auto& call : calls) EXPECT_TRUE(threadOf.emplace(call.first, call.second).second) << call.first;
        ASSERT_EQ(int(threadOf.size()), c.end - c.begin);
        EXPECT_EQ(threadOf.begin()->first, c.begin);
        EXPECT_EQ(threadOf.rbegin()->first, c.end - 1);
        // Each block [b, b + blockSize) runs on one thread, in increasing order.
        std::map<int, int> lastInBlock;
        for (const auto& call : calls) {
            // For 0..10 in blocks of 4, index 9 falls in block 2, whose first index is 8, so both
            // must have run on the same thread.
            int block = (call.first - c.begin) / c.blockSize;
            EXPECT_EQ(call.second, threadOf[c.begin + block * c.blockSize]) << call.first;
            auto previous = lastInBlock.find(block);
            if (previous != lastInBlock.end()) {
                EXPECT_EQ(call.first, previous->second + 1);
            }
            lastInBlock[block] = call.first;
        }
        if (c.threads == 1) {
            for (const auto& call : calls) EXPECT_EQ(call.second, std::this_thread::get_id());
        }
    }
}

TEST(ParallelFor, SequentialExceptionStopsAtOnceAndArrivesUnchanged) {
    CapturingLogger capture;
    std::vector<int> calls;
    Executor executor(1);
    try {
        ParallelFor(
            executor, 0, 10,
            [&](int i) {
                calls.push_back(i);
                // errorf throws ErrorException with the formatted text, so the body never returns
                // from index 2.
                if (i == 2)
                    g_logger->errorf(lcMinizipError, "Minizip error %d", -103);
            },
            1);
        FAIL() << "no exception";
    } catch (const ErrorException& e) {
        EXPECT_STREQ(e.what(), "Minizip error -103");
        EXPECT_EQ(e.code, lcMinizipError);
    }
    EXPECT_EQ(calls, (std::vector<int>{0, 1, 2}));
}

TEST(ParallelFor, ThreadedExceptionStopsTheOtherWorkersAndIsRethrown) {
    for (int threads : {4, 0}) {
        std::atomic<int> calls{0};
        Executor executor(threads);
        try {
            ParallelFor(
                executor, 0, 1000,
                [&](int i) {
                    calls++;
                    if (i == 3)
                        throw std::out_of_range("index 3");
                    // Without the pause the other workers could run through the range before the
                    // exception stops them. The bound of 200 leaves room for calls already under
                    // way.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                },
                1);
            FAIL() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "index 3");
        }
        EXPECT_LT(calls, 200) << threads;
    }
}
