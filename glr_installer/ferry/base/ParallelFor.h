#pragma once

#include <functional>

#include "ferry/base/Executor.h"

namespace Ferry {

// Calls body(i) for every i in [begin, end) on the executor's workers, which take blocks of
// blockSize consecutive indices in increasing order; with a single worker it runs in order on
// the calling thread. The first exception stops the loop (others finish the block they hold)
// and is rethrown here.
void ParallelFor(Executor& executor, int begin, int end, const std::function<void(int)>& body, int blockSize);

}  // namespace Ferry
