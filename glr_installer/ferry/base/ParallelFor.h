#pragma once

#include <functional>
#include <thread>

namespace Ferry {

// Worker threads that a thread count asks for: the count itself when positive, otherwise one
// per hardware thread, and never fewer than one.
int ResolveThreadsCount(int threadsNum, unsigned hardwareThreads = std::thread::hardware_concurrency());

// Calls body(i) for every i in [begin, end). threadsNum 1 runs in order on the calling thread;
// otherwise workers take blocks of blockSize consecutive indices in increasing order. The first
// exception stops the loop (others finish the block they hold) and is rethrown here.
void ParallelFor(int begin, int end, const std::function<void(int)>& body, int threadsNum, int blockSize);

}  // namespace Ferry
