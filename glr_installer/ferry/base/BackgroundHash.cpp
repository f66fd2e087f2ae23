#include "ferry/base/BackgroundHash.h"

#include <algorithm>

#include "ferry/base/Logging.h"

namespace Ferry {

namespace {

// A feed arrives in pieces of a network read; batches of this size are hashed at once, so that
// a worker is not asked for every piece.
constexpr size_t BATCH = 256u << 10;

}  // namespace

BackgroundHash::BackgroundHash(Executor& executor, size_t maxQueued)
    : _maxQueued(std::max(maxQueued, BATCH)), _workers(executor) {}

BackgroundHash::~BackgroundHash() {
    {
        std::lock_guard<std::mutex> guard(_lock);
        _stopping = true;
    }
    _workers.Cancel();
}

bool BackgroundHash::WorthHashing() const {
    return _queue.size() > 1 || (!_queue.empty() && _queue.front().size() >= BATCH);
}

void BackgroundHash::HashQueued(std::unique_lock<std::mutex>& guard, bool all) {
    while (!_hashing && !_stopping && !_queue.empty() && (all || WorthHashing())) {
        // The front one is taken whole; the feeder starts a new one behind it.
        std::vector<uint8_t> batch = std::move(_queue.front());
        _queue.pop_front();
        _hashing = true;
        guard.unlock();
        _hasher.Update(batch.data(), batch.size());
        guard.lock();
        _hashing = false;
        _queued -= batch.size();
        _room.notify_all();
    }
}

void BackgroundHash::Feed(const void* data, size_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    _fed += length;
    while (length > 0) {
        std::unique_lock<std::mutex> guard(_lock);
        while (_queued >= _maxQueued) {
            HashQueued(guard, false);  // when no worker is at it yet
            if (_queued >= _maxQueued)
                _room.wait(guard);
        }
        if (_queue.empty() || _queue.back().size() >= BATCH) {
            _queue.emplace_back();
            _queue.back().reserve(BATCH);
        }
        std::vector<uint8_t>& back = _queue.back();
        const size_t taken = std::min(length, BATCH - std::min(back.size(), BATCH));
        back.insert(back.end(), bytes, bytes + taken);
        _queued += taken;
        bytes += taken;
        length -= taken;
        const bool ask = !_posted && !_hashing && WorthHashing();
        if (ask)
            _posted = true;
        guard.unlock();
        if (ask)
            _workers.Run([this] {
                std::unique_lock<std::mutex> worker(_lock);
                _posted = false;
                HashQueued(worker, false);
            });
    }
}

HashDigest BackgroundHash::Finish() {
    std::unique_lock<std::mutex> guard(_lock);
    FERRY_ASSERT(!_finished);
    _finished = true;
    guard.unlock();
    _workers.Cancel();
    guard.lock();
    _posted = false;
    // A worker may be hashing a batch; the rest, and what it leaves, is hashed here.
    while (!_queue.empty() || _hashing) {
        HashQueued(guard, true);
        if (_hashing)
            _room.wait(guard);
    }
    guard.unlock();
    _workers.Join();
    return _hasher.Finalize();
}

}  // namespace Ferry
