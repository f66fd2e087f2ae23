#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "ferry/base/Executor.h"
#include "ferry/base/Hash.h"

namespace Ferry {

// Hashes bytes on an executor's workers as they are fed, so that the digest of a large buffer is
// ready soon after its last byte came rather than one whole hash later. Feeding copies (the
// caller's bytes may be gone once it returns) and waits while `maxQueued` bytes are not hashed
// yet; a feeder or finisher that would wait for a worker not started hashes itself instead.
// Fed from one thread; Finish may be called from another once the feeding is over.
class BackgroundHash {
public:
    explicit BackgroundHash(Executor& executor, size_t maxQueued = 4u << 20);
    // Stops without finishing: what was not hashed yet is dropped.
    ~BackgroundHash();
    BackgroundHash(const BackgroundHash&) = delete;
    BackgroundHash& operator=(const BackgroundHash&) = delete;

    void Feed(const void* data, size_t length);
    // Waits until every byte fed is hashed; once only.
    HashDigest Finish();
    uint64_t BytesFed() const { return _fed; }

private:
    // Hashes the queued batches, in order, while no other thread does and there are some (all of
    // them, or only those worth waking a worker for); releases the lock while it hashes.
    void HashQueued(std::unique_lock<std::mutex>& guard, bool all);
    // Under the lock: enough waits to be worth a worker's time.
    bool WorthHashing() const;

    const size_t _maxQueued;
    std::mutex _lock;
    std::condition_variable _room;
    std::deque<std::vector<uint8_t>> _queue;  // the back one may still grow
    size_t _queued = 0;
    bool _hashing = false;  // a thread is hashing a batch
    bool _posted = false;   // a worker is asked to hash and has not started
    bool _stopping = false, _finished = false;
    uint64_t _fed = 0;  // only the feeding thread touches it
    Hasher _hasher;     // only the thread that hashes touches it
    TaskGroup _workers;
};

}  // namespace Ferry
