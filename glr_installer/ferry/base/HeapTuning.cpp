#include "ferry/base/HeapTuning.h"

// Included unconditionally: it defines __GLIBC__, which nothing before it here would.
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace Ferry {

void TuneHeapForSmallFootprint() {
#if defined(__GLIBC__)
    // Smaller blocks (most files of a game, request bookkeeping) stay on the heap, where reuse
    // costs no page faults. At 4 MiB the files of a few MiB that a download holds left holes in
    // the heap that stayed resident: the 1 GB install peaked 5-8 MB higher, no faster.
    mallopt(M_MMAP_THRESHOLD, 2 << 20);
    // The threads mostly hash and copy big buffers; what they allocate is small and rare, so
    // sharing one arena costs no measurable time.
    mallopt(M_ARENA_MAX, 1);
#endif
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace Ferry
