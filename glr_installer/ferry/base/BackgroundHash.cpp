#include "ferry/base/BackgroundHash.h"

#include <algorithm>

#include "ferry/base/Logging.h"

namespace Ferry {

namespace {

// A feed arrives in pieces of a network read; the worker takes them in batches of this size,
// so that it is not woken for every piece.
constexpr size_t BATCH = 256u << 10;

}  // namespace

BackgroundHash::BackgroundHash(size_t maxQueued) : _maxQueued(std::max(maxQueued, BATCH)) {
    _thread = std::thread([this] { Loop(); });
}

BackgroundHash::~BackgroundHash() {
    {
        std::lock_guard<std::mutex> guard(_lock);
        _stopping = true;
    }
    _work.notify_one();
    if (_thread.joinable())
        _thread.join();
}

bool BackgroundHash::WorthWaking() const {
    return _queue.size() > 1 || (!_queue.empty() && _queue.front().size() >= BATCH);
}

void BackgroundHash::Feed(const void* data, size_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    _fed += length;
    while (length > 0) {
        std::unique_lock<std::mutex> guard(_lock);
        _room.wait(guard, [&] { return _queued < _maxQueued; });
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
        const bool wake = _workerIdle && WorthWaking();
        guard.unlock();
        if (wake)
            _work.notify_one();
    }
}

HashDigest BackgroundHash::Finish() {
    {
        std::lock_guard<std::mutex> guard(_lock);
        FERRY_ASSERT(!_finishing);
        _finishing = true;
    }
    _work.notify_one();
    _thread.join();
    return _hasher.Finalize();
}

void BackgroundHash::Loop() {
    std::unique_lock<std::mutex> guard(_lock);
    while (true) {
        _workerIdle = true;
        _work.wait(guard, [&] { return _stopping || WorthWaking() || (_finishing); });
        _workerIdle = false;
        if (_stopping)
            return;
        if (_queue.empty())
            return;  // finishing, and everything is hashed
        // The front one is taken whole; the feeder starts a new one behind it.
        std::vector<uint8_t> batch = std::move(_queue.front());
        _queue.pop_front();
        guard.unlock();
        _hasher.Update(batch.data(), batch.size());
        guard.lock();
        _queued -= batch.size();
        _room.notify_one();
    }
}

}  // namespace Ferry
