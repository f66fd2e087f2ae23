#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ferry/base/HeapTuning.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

// The sanitizers bring allocators of their own, which ignore glibc's tuning.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {

size_t MappedBytes() {
    return mallinfo2().hblkhd;
}

// Heaps of the allocator, one per arena, as malloc_info lists them.
int HeapCount() {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    malloc_info(0, out);
    fclose(out);
    std::string info(text, size);
    free(text);
    int count = 0;
    for (size_t at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) count++;
    return count;
}

long ResidentAnonymousKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("RssAnon:", 0) == 0)
            return std::strtol(line.c_str() + 8, nullptr, 10);
    return -1;
}

}  // namespace

TEST(HeapTuning, BigBuffersStayMappedAfterOneIsFreed) {
    Ferry::TuneHeapForSmallFootprint();
    const size_t big = 8u << 20;
    // Untuned, freeing the first raises the threshold past its size and the second lands on the heap.
    // Volatile: the compiler may otherwise drop an allocation that nothing reads.
    void* volatile first = malloc(big);
    free(first);
    const size_t before = MappedBytes();
    void* volatile second = malloc(big);
    EXPECT_GE(MappedBytes(), before + big);
    free(second);
}

TEST(HeapTuning, WorkerThreadsShareOneArena) {
    // In a process of its own: the limit holds only for arenas made after it is set.
    EXPECT_EXIT(
        {
            Ferry::TuneHeapForSmallFootprint();
            std::vector<std::thread> workers;
            for (int i = 0; i < 4; i++)
                workers.emplace_back([] { std::vector<std::string> names(1000, std::string(100, 'x')); });
            for (std::thread& worker : workers) worker.join();
            std::exit(HeapCount() == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(HeapTuning, FreedPagesInsideTheHeapLeaveResidence) {
    Ferry::TuneHeapForSmallFootprint();
    std::vector<char*> blocks;
    for (int i = 0; i < 1024; i++) {
        blocks.push_back(static_cast<char*>(malloc(64 << 10)));
        std::fill(blocks.back(), blocks.back() + (64 << 10), 'x');
    }
    // The last block keeps the top of the heap in use, so freeing does not shrink it by itself.
    for (size_t i = 0; i + 1 < blocks.size(); i++) free(blocks[i]);
    const long before = ResidentAnonymousKb();
    Ferry::ReturnFreedMemory();
    EXPECT_LT(ResidentAnonymousKb(), before - 32 * 1024);
    free(blocks.back());
}

#endif
