/*
 * Splits an index range into blocks that executor tasks claim under one lock until the range ends
 * or a body throws.
 */
#include "ferry/base/ParallelFor.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>

#include "ferry/base/Logging.h"

namespace Ferry {

void ParallelFor(Executor& executor, int begin, int end, const std::function<void(int)>& body, int blockSize) {
    FERRY_ASSERT(blockSize > 0);
    if (executor.Threads() == 1) {
        for (int i = begin; i < end; i++) body(i);
        return;
    }
    if (begin >= end)
        return;
    // Rounded up: 10 indices in blocks of 4 give 3 blocks, the last of 2. The 64-bit sum keeps
    // blockSize - 1 from overflowing int.
    const int blocksNum = int((int64_t(end) - begin + blockSize - 1) / blockSize);
    const int workersNum = std::min(executor.Threads(), blocksNum);

    std::mutex lock;
    int next = begin;
    bool failed = false;
    auto worker = [&] {
        while (true) {
            int blockBegin, blockEnd;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (failed || next >= end)
                    return;
                blockBegin = next;
                // Limited by what is left, so next stops exactly at end.
                blockEnd = next + std::min(blockSize, end - next);
                next = blockEnd;
            }
            try {
                for (int i = blockBegin; i < blockEnd; i++) body(i);
            } catch (...) {
                std::lock_guard<std::mutex> guard(lock);
                failed = true;
                throw;
            }
        }
    };
    TaskGroup workers(executor);
    for (int t = 0; t < workersNum; t++) workers.Run(worker);
    // The tasks hold references to this call's locals, so they must end before it returns.
    workers.Wait();
}

}  // namespace Ferry
