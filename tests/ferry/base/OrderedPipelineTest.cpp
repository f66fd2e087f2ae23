/*
 * Checks that OrderedPipeline checks buffers on several threads yet commits them one after another
 * in the order submitted. Each Submit hands over a buffer with a check and a commit; Drain waits
 * for the rest and returns the first error in order, or null. Buffers carry their number in the
 * first byte, so the list that commits build shows order and gaps. Commits touch plain vectors and
 * counters without a lock, which relies on commits not overlapping and on Drain coming before the
 * results are read.
 */
#include "ferry/base/OrderedPipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

using namespace Ferry;

namespace {

// A buffer of `size` bytes whose first byte names it.
OrderedPipeline::Buffer Numbered(int number, size_t size = 16) {
    // The size must be at least 1 for the number to fit, and numbers above 255 would wrap; the
    // largest used here is 50.
    OrderedPipeline::Buffer buffer(size, 0);
    buffer[0] = uint8_t(number);
    return buffer;
}

// Drain hands back its error instead of throwing it. A null pointer must be sorted out first, as
// rethrowing one is undefined.
std::string ErrorText(const std::exception_ptr& error) {
    if (!error)
        return "<none>";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Checks that take longer for earlier buffers, so that with several threads later ones pass
// first; commits must still come in submission order.
TEST(OrderedPipeline, CommitsInSubmissionOrderWhateverTheThreads) {
    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        std::vector<int> committed;
        // Forty buffers of 16 bytes take 640 bytes, far below the bound of 1 MiB, so the bound
        // plays no part in this test.
        OrderedPipeline pipeline(testing_support::TestExecutor(threads), threads, 1 << 20);
        for (int i = 0; i < 40; i++)
            pipeline.Submit(
                Numbered(i),
                [i](const OrderedPipeline::Buffer&) { std::this_thread::sleep_for(std::chrono::microseconds(40 - i)); },
                [&committed](const OrderedPipeline::Buffer& buffer) { committed.push_back(buffer[0]); });
        EXPECT_EQ(ErrorText(pipeline.Drain()), "<none>");
        std::vector<int> expected;
        for (int i = 0; i < 40; i++) expected.push_back(i);
        EXPECT_EQ(committed, expected);
    }
}

// The refusal reported is the first in submission order, even when a later one came first;
// nothing from the refused buffer on is committed, and submitting afterwards fails with it.
TEST(OrderedPipeline, FirstRefusalInOrderStopsEverythingAfterIt) {
    for (int threads : {1, 2, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        std::atomic<bool> laterRefused{threads == 1};  // one thread cannot check 5 before 2
        std::vector<int> committed;
        OrderedPipeline pipeline(testing_support::TestExecutor(threads), threads, 1 << 20);
        auto check = [&laterRefused](const OrderedPipeline::Buffer& buffer) {
            // Buffer 2 holds one thread until 5 has been refused, which needs a second thread to
            // get that far. This forces the later refusal to come first in time.
            if (buffer[0] == 2) {
                while (!laterRefused) std::this_thread::yield();
                throw std::runtime_error("2 refused");
            }
            if (buffer[0] == 5) {
                laterRefused = true;
                throw std::runtime_error("5 refused");
            }
        };
        auto commit = [&committed](const OrderedPipeline::Buffer& buffer) { committed.push_back(buffer[0]); };
        std::string submitError = "<none>";
        for (int i = 0; i < 8; i++) {
            // Submit throws once a refusal is known. With several threads the loop may end before
            // that, so the error caught here is compared only for one thread, while Drain must
            // report it in each case.
            try {
                pipeline.Submit(Numbered(i), check, commit);
            } catch (const std::exception& e) {
                submitError = e.what();
                break;
            }
        }
        EXPECT_EQ(ErrorText(pipeline.Drain()), "2 refused");
        EXPECT_EQ(committed, (std::vector<int>{0, 1}));
        if (threads == 1) {
            EXPECT_EQ(submitError, "2 refused");
        }
        // The pipeline stays failed after Drain: buffer 9 would pass the check, but it is neither
        // accepted nor committed.
        EXPECT_THROW(pipeline.Submit(Numbered(9), check, commit), std::runtime_error);
        EXPECT_EQ(committed, (std::vector<int>{0, 1}));
    }
}

TEST(OrderedPipeline, AFailedCommitStopsTheCommitsAfterIt) {
    for (int threads : {1, 3}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        std::vector<int> committed;
        OrderedPipeline pipeline(testing_support::TestExecutor(threads), threads, 1 << 20);
        auto commit = [&committed](const OrderedPipeline::Buffer& buffer) {
            if (buffer[0] == 3)
                throw std::runtime_error("disk full");
            committed.push_back(buffer[0]);
        };
        // The failed commit may surface in a later Submit or only in Drain, depending on timing.
        // It can be swallowed here because Drain reports it again.
        try {
            for (int i = 0; i < 6; i++)
                pipeline.Submit(
                    Numbered(i), [](const OrderedPipeline::Buffer&) {}, commit);
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(ErrorText(pipeline.Drain()), "disk full");
        EXPECT_EQ(committed, (std::vector<int>{0, 1, 2}));
    }
}

// Slow commits hold buffers back: submitting waits instead of holding more than the bound,
// but a buffer larger than the bound still goes through on its own.
TEST(OrderedPipeline, HoldsNoMoreThanItsBound) {
    // Four buffers of 1024 bytes fill the bound exactly. Fifty would take 51,200 bytes if
    // submitting did not wait for the slow commits.
    const uint64_t bound = 4096;
    OrderedPipeline pipeline(testing_support::TestExecutor(4), 4, bound);
    int committed = 0;
    auto slowCommit = [&committed](const OrderedPipeline::Buffer&) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        committed++;
    };
    for (int i = 0; i < 50; i++)
        pipeline.Submit(
            Numbered(i, 1024), [](const OrderedPipeline::Buffer&) {}, slowCommit);
    pipeline.Submit(
        Numbered(50, 3 * bound), [](const OrderedPipeline::Buffer&) {}, slowCommit);
    EXPECT_EQ(ErrorText(pipeline.Drain()), "<none>");
    EXPECT_EQ(committed, 51);
    // The peak must be exactly the 12,288 bytes of the large buffer. Had one small buffer still
    // been held beside it, the peak would be 13,312.
    EXPECT_EQ(pipeline.PeakBytesInFlight(), 3 * bound);
    // A fresh pipeline is needed, since the peak of the first already stands at three times the
    // bound.
    OrderedPipeline smallOnly(testing_support::TestExecutor(4), 4, bound);
    for (int i = 0; i < 50; i++)
        smallOnly.Submit(
            Numbered(i, 1024), [](const OrderedPipeline::Buffer&) {}, slowCommit);
    EXPECT_EQ(ErrorText(smallOnly.Drain()), "<none>");
    EXPECT_LE(smallOnly.PeakBytesInFlight(), bound);
}

// A pipeline dropped with work queued ends its threads and commits nothing more.
TEST(OrderedPipeline, DestroyedWhileBusyDropsWhatWasNotCommitted) {
    // Declared outside the inner scope because it is read after the pipeline is gone, and atomic
    // so that a commit still running then would not make the read a data race.
    std::atomic<int> committed{0};
    {
        OrderedPipeline pipeline(testing_support::TestExecutor(2), 2, 1 << 20);
        for (int i = 0; i < 20; i++)
            pipeline.Submit(
                Numbered(i), [](const OrderedPipeline::Buffer&) {},
                [&committed](const OrderedPipeline::Buffer&) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    committed++;
                });
    }
    // The pause leaves time for several commits of 2 ms each, so a thread that survived the
    // destructor would raise the count. How many were committed before is left open, as that
    // depends on timing.
    const int atDestruction = committed;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(committed, atDestruction);
}

}  // namespace
