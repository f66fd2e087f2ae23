#include "ferry/base/OrderedJobs.h"

#include <algorithm>

#include "ferry/base/Logging.h"

namespace Ferry {

OrderedJobs::OrderedJobs(int count, int threads, Job job)
    : _job(std::move(job)),
      _count(std::max(count, 0)),
      _states(size_t(_count), State::Waiting),
      _failures(size_t(_count)),
      _stopping(new std::atomic<bool>[size_t(_count)]) {
    for (int i = 0; i < _count; i++) _stopping[i] = false;
    const int workers = std::min(std::max(threads, 1), _count);
    try {
        for (int t = 0; t < workers; t++) _threads.emplace_back([this] { Work(); });
    } catch (...) {
        // Out of threads: the ones that did start end, and the caller learns why.
        Stop();
        for (std::thread& thread : _threads) thread.join();
        throw;
    }
}

OrderedJobs::~OrderedJobs() {
    Stop();
    for (std::thread& thread : _threads) thread.join();
}

void OrderedJobs::StopFrom(int index) {
    for (int i = std::max(index, 0); i < std::min(_stopFrom, _count); i++) _stopping[i] = true;
    _stopFrom = std::min(_stopFrom, index);
    _changed.notify_all();
}

void OrderedJobs::Stop() {
    std::lock_guard<std::mutex> guard(_lock);
    StopFrom(0);
}

void OrderedJobs::Work() {
    std::unique_lock<std::mutex> guard(_lock);
    while (_next < std::min(_stopFrom, _count)) {
        const int index = _next++;
        _states[size_t(index)] = State::Running;
        guard.unlock();
        State state = State::Failed;
        std::exception_ptr failure;
        try {
            state = _job(index, _stopping[index]) ? State::Done : State::GaveUp;
        } catch (...) {
            failure = std::current_exception();
        }
        guard.lock();
        _states[size_t(index)] = state;
        if (failure) {
            _failures[size_t(index)] = failure;
            _firstFailed = std::min(_firstFailed, index);
            StopFrom(index + 1);
        }
        _changed.notify_all();
    }
}

// Every job before `index` has ended or will never start.
bool OrderedJobs::SettledBefore(int index) const {
    for (int i = 0; i < index; i++) {
        State state = _states[size_t(i)];
        if (state == State::Running || (state == State::Waiting && i < _stopFrom))
            return false;
    }
    return true;
}

void OrderedJobs::Wait(int index) {
    FERRY_ASSERT(index >= 0 && index < _count);
    std::unique_lock<std::mutex> guard(_lock);
    // A job never started ends once nothing before it can fail any more.
    _changed.wait(guard, [&] {
        State state = _states[size_t(index)];
        return state == State::Done || state == State::GaveUp || state == State::Failed ||
               (state == State::Waiting && index >= _stopFrom && SettledBefore(index));
    });
    _changed.wait(guard, [&] { return SettledBefore(index); });
    if (_firstFailed <= index)
        std::rethrow_exception(_failures[size_t(_firstFailed)]);
    if (_states[size_t(index)] == State::Done)
        return;
    // Stopped by the caller, who waits for nothing after that.
    FERRY_ASSERT(false);
}

}  // namespace Ferry
