#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ferry/base/Hash.h"

namespace Ferry {

// Hashes bytes on a thread of its own as they are fed, so that the digest of a large buffer is
// ready soon after its last byte came rather than one whole hash later. Feeding copies (the
// caller's bytes may be gone once it returns) and waits while `maxQueued` bytes are not hashed yet.
// Fed from one thread; Finish may be called from another once the feeding is over.
class BackgroundHash {
public:
    explicit BackgroundHash(size_t maxQueued = 4u << 20);
    // Stops without finishing: what was not hashed yet is dropped.
    ~BackgroundHash();
    BackgroundHash(const BackgroundHash&) = delete;
    BackgroundHash& operator=(const BackgroundHash&) = delete;

    void Feed(const void* data, size_t length);
    // Waits until every byte fed is hashed; once only.
    HashDigest Finish();
    uint64_t BytesFed() const { return _fed; }

private:
    void Loop();
    // Under the lock: enough waits for the worker to be worth waking it.
    bool WorthWaking() const;

    const size_t _maxQueued;
    std::mutex _lock;
    std::condition_variable _work, _room;
    std::deque<std::vector<uint8_t>> _queue;  // the back one may still grow
    size_t _queued = 0;
    bool _finishing = false, _stopping = false, _workerIdle = false;
    uint64_t _fed = 0;  // only the feeding thread touches it
    Hasher _hasher;     // only the worker touches it until Finish
    std::thread _thread;
};

}  // namespace Ferry
