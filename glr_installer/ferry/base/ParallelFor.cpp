/*
 * Spreads an index range over short-lived threads that draw blocks from a shared counter. One
 * mutex guards both the counter and the stored exception, so a failure keeps further blocks from
 * being handed out. The calling thread only starts the workers, joins them and rethrows.
 */
#include "ferry/base/ParallelFor.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "ferry/base/Logging.h"

namespace Ferry {

int ResolveThreadsCount(int threadsNum, unsigned hardwareThreads) {
    if (threadsNum > 0)
        return threadsNum;
    // The platform reports 0 when it cannot tell; one worker still does the whole job.
    return std::max(1, int(hardwareThreads));
}

void ParallelFor(int begin, int end, const std::function<void(int)>& body, int threadsNum, int blockSize) {
    FERRY_ASSERT(blockSize > 0);
    if (threadsNum == 1) {
        for (int i = begin; i < end; i++) body(i);
        return;
    }
    if (begin >= end)
        return;
    // Rounds up: 10 indices in blocks of 4 give (10 + 3) / 4 = 3 blocks, and no more than 3
    // workers. The 64-bit sum avoids overflow for wide ranges.
    int blocksNum = int((int64_t(end) - begin + blockSize - 1) / blockSize);
    int workersNum = std::min(ResolveThreadsCount(threadsNum), blocksNum);

    std::mutex lock;
    int next = begin;
    std::exception_ptr failure;
    auto worker = [&] {
        while (true) {
            int blockBegin, blockEnd;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (failure || next >= end)
                    return;
                blockBegin = next;
                // Clamps the length, not the sum, so `next + blockSize` cannot run past the int
                // range near its top.
                blockEnd = next + std::min(blockSize, end - next);
                next = blockEnd;
            }
            try {
                for (int i = blockBegin; i < blockEnd; i++) body(i);
            } catch (...) {
                std::lock_guard<std::mutex> guard(lock);
                failure = std::current_exception();
                return;
            }
        }
    };

    std::vector<std::thread> workers;
    workers.reserve(size_t(workersNum));
    try {
        for (int t = 0; t < workersNum; t++) workers.emplace_back(worker);
    } catch (...) {
        // Out of threads: stop the workers that did start, then report why.
        std::lock_guard<std::mutex> guard(lock);
        failure = std::current_exception();
    }
    // The workers use this function's locals by reference, so all must end before it returns;
    // after that `failure` needs no lock.
    for (std::thread& thread : workers) thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace Ferry
