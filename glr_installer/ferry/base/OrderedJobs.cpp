#include "ferry/base/OrderedJobs.h"

#include <algorithm>

#include "ferry/base/Logging.h"

namespace Ferry {

OrderedJobs::OrderedJobs(Executor& executor, int count, int threads, Job job)
    : _job(std::move(job)),
      _count(std::max(count, 0)),
      _maxRunning(std::max(threads, 1)),
      _states(size_t(_count), State::Waiting),
      _failures(size_t(_count)),
      _stopping(new std::atomic<bool>[size_t(_count)]),
      _workers(executor) {
    for (int i = 0; i < _count; i++) _stopping[i] = false;
    const int workers = std::min({_maxRunning, executor.Threads(), _count});
    for (int t = 0; t < workers; t++) _workers.Run([this] { Work(); });
}

OrderedJobs::~OrderedJobs() {
    Stop();
    _workers.Cancel();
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

void OrderedJobs::Work(int upTo) {
    std::unique_lock<std::mutex> guard(_lock);
    while (_next < std::min(_stopFrom, _count) && _next <= upTo && _running < _maxRunning) {
        const int index = _next++;
        _states[size_t(index)] = State::Running;
        _running++;
        guard.unlock();
        State state = State::Failed;
        std::exception_ptr failure;
        try {
            ErrorsHeldHere held;  // also when the waiting caller runs it: reported in Wait()
            state = _job(index, _stopping[index]) ? State::Done : State::GaveUp;
        } catch (...) {
            failure = std::current_exception();
        }
        guard.lock();
        _running--;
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
    // The workers may all be busy with other work: what comes up to `index` need not wait.
    Work(index);
    std::unique_lock<std::mutex> guard(_lock);
    // A job never started ends once nothing before it can fail any more.
    _changed.wait(guard, [&] {
        State state = _states[size_t(index)];
        return state == State::Done || state == State::GaveUp || state == State::Failed ||
               (state == State::Waiting && index >= _stopFrom && SettledBefore(index));
    });
    _changed.wait(guard, [&] { return SettledBefore(index); });
    if (_firstFailed <= index) {
        const std::exception_ptr failure = _failures[size_t(_firstFailed)];
        guard.unlock();
        Rethrow(failure);
    }
    if (_states[size_t(index)] == State::Done)
        return;
    // Stopped by the caller, who waits for nothing after that.
    FERRY_ASSERT(false);
}

}  // namespace Ferry
