#include "ferry/base/HeapTuning.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace Ferry {

void KeepBigBuffersOutOfTheHeap() {
#if defined(__GLIBC__)
    // Smaller blocks (most files of a game, request bookkeeping) stay on the heap, where reuse
    // costs no page faults.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
}

}  // namespace Ferry
