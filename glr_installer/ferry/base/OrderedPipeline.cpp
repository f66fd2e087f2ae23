/*
 * Moves each submitted buffer through a check on any worker and then a commit on a single thread,
 * in submission order. Jobs stay in one deque from Submit until their commit ends; `_firstQueued`
 * splits it into jobs already taken by checkers and jobs still waiting. One mutex guards that
 * shared state and is released while a check or commit runs. A failure is stored once, empties the
 * queue, and reaches the caller through Submit or Drain. Call Drain before destruction when
 * everything must be committed, since the destructor drops what is left.
 */
#include "ferry/base/OrderedPipeline.h"

#include <algorithm>

namespace Ferry {

// Starts `threads` checkers plus one committer, so 4 means five threads. With 1 or fewer it starts
// none, and the byte limit plays no part.
OrderedPipeline::OrderedPipeline(int threads, uint64_t maxBytesInFlight)
    : _inline(threads <= 1), _maxBytes(maxBytesInFlight) {
    if (_inline)
        return;
    try {
        for (int i = 0; i < threads; i++) _threads.emplace_back([this] { CheckLoop(); });
        _checkers = threads;
        _threads.emplace_back([this] { CommitLoop(); });
    } catch (...) {
        // A thread that could not start: the ones that did must end before they are destroyed.
        {
            // Set under the lock so that a thread between testing its condition and going to sleep
            // cannot miss the wake-up that follows.
            std::lock_guard<std::mutex> guard(_lock);
            _stopping = true;
        }
        NotifyAll();
        for (std::thread& thread : _threads) thread.join();
        throw;
    }
}

OrderedPipeline::~OrderedPipeline() {
    {
        std::lock_guard<std::mutex> guard(_lock);
        _stopping = true;
    }
    NotifyAll();
    for (std::thread& thread : _threads) thread.join();
}

void OrderedPipeline::Submit(Buffer buffer, Check check, Commit commit) {
    if (_inline) {
        // Once a check or commit has failed, each later submission rethrows that failure and runs
        // nothing, as in the threaded mode.
        if (_failure)
            std::rethrow_exception(_failure);
        try {
            check(buffer);
            commit(buffer);
        } catch (...) {
            _failure = std::current_exception();
            throw;
        }
        _peakBytes = std::max<uint64_t>(_peakBytes, buffer.size());
        return;
    }
    auto job = std::make_shared<Job>();
    // Read before the move below, which leaves `buffer` without its contents.
    const uint64_t bytes = buffer.size();
    job->buffer = std::move(buffer);
    job->check = std::move(check);
    job->commit = std::move(commit);
    std::unique_lock<std::mutex> guard(_lock);
    // With a limit of 100 and 80 bytes held, a buffer of 30 waits because 110 exceeds 100. A
    // buffer of 200 could never fit, so an empty queue admits it alone; without that case this
    // wait would never end.
    _freed.wait(guard, [&] { return _failure || _jobs.empty() || _bytesInFlight + bytes <= _maxBytes; });
    if (_failure)
        std::rethrow_exception(_failure);
    _jobs.push_back(std::move(job));
    _bytesInFlight += bytes;
    _peakBytes = std::max(_peakBytes, _bytesInFlight);
    // A busy worker takes the next job itself; another is woken only for a backlog, since a
    // wake-up per small buffer would cost this thread more than the check.
    const size_t queued = _jobs.size() - _firstQueued;
    // When all checkers sleep, one must be woken or the job would stay queued. With 3 of 4 asleep
    // and one job queued, the busy checker finds it on its next round; a second queued job
    // triggers a wake-up.
    const bool wake = _idleCheckers > 0 && (_idleCheckers == _checkers || queued > 1);
    guard.unlock();
    if (wake)
        _checkable.notify_one();
}

// After a failure this can return while a check is still running; the destructor is what waits for
// the threads.
std::exception_ptr OrderedPipeline::Drain() {
    if (_inline)
        return _failure;
    std::unique_lock<std::mutex> guard(_lock);
    _freed.wait(guard, [&] { return _failure || (_jobs.empty() && !_committing); });
    return _failure;
}

uint64_t OrderedPipeline::PeakBytesInFlight() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _peakBytes;
}

// Keeps the first failure. The index and byte count are reset together with the deque, because
// both describe its contents.
void OrderedPipeline::FailLocked(std::exception_ptr error) {
    if (!_failure)
        _failure = std::move(error);
    // Jobs being checked keep their own reference and are dropped when their check ends.
    _jobs.clear();
    _firstQueued = 0;
    _bytesInFlight = 0;
}

void OrderedPipeline::NotifyAll() {
    _checkable.notify_all();
    _committable.notify_all();
    _freed.notify_all();
}

void OrderedPipeline::CheckLoop() {
    std::unique_lock<std::mutex> guard(_lock);
    while (true) {
        std::shared_ptr<Job> job;
        if (!_stopping && _firstQueued == _jobs.size()) {
            _idleCheckers++;
            _checkable.wait(guard, [&] { return _stopping || _firstQueued < _jobs.size(); });
            _idleCheckers--;
        }
        if (_stopping)
            return;
        // The job is copied out, not removed: its place in the deque preserves the commit order,
        // and the extra reference keeps it alive if a failure clears the deque during the check.
        job = _jobs[_firstQueued++];
        job->state = State::Checking;
        guard.unlock();
        std::exception_ptr refusal;
        try {
            job->check(job->buffer);
        } catch (...) {
            refusal = std::current_exception();
        }
        guard.lock();
        job->refusal = refusal;
        job->state = refusal ? State::Refused : State::Checked;
        // Only the front job lets the committer on; it takes the checked ones behind it itself.
        if (!_jobs.empty() && _jobs.front() == job)
            _committable.notify_one();
    }
}

void OrderedPipeline::CommitLoop() {
    std::unique_lock<std::mutex> guard(_lock);
    while (true) {
        _committable.wait(guard, [&] {
            return _stopping || (!_jobs.empty() &&
                                 (_jobs.front()->state == State::Checked || _jobs.front()->state == State::Refused));
        });
        if (_stopping)
            return;
        std::shared_ptr<Job> job = _jobs.front();
        // A refusal counts only once its job reaches the front, so earlier buffers are still
        // committed and the failure reported is the first in submission order, whichever check
        // ended first.
        if (job->state == State::Refused) {
            FailLocked(job->refusal);
            NotifyAll();
            continue;
        }
        _committing = true;
        guard.unlock();
        std::exception_ptr error;
        try {
            job->commit(job->buffer);
        } catch (...) {
            error = std::current_exception();
        }
        // Must equal the size added in Submit, which is why a check has to keep the buffer's size.
        const uint64_t bytes = job->buffer.size();
        Buffer().swap(job->buffer);  // freed outside the lock
        job.reset();
        guard.lock();
        _committing = false;
        if (error) {
            FailLocked(error);
            NotifyAll();
        } else if (!_jobs.empty()) {
            _jobs.pop_front();
            // Removing the front shifts the indices: with A and B taken and C waiting,
            // `_firstQueued` is 2, and after A leaves it must be 1 to still point at C.
            _firstQueued--;
            _bytesInFlight -= bytes;
            _freed.notify_one();  // the submitter and Drain run on one thread
        }
    }
}

}  // namespace Ferry
