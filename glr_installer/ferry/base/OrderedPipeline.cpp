#include "ferry/base/OrderedPipeline.h"

#include <algorithm>
#include <chrono>

#include "ferry/base/Logging.h"

namespace Ferry {

namespace {

// A job that no worker has started for this long is checked by the committer itself: sooner, it
// would take the checks from the workers whenever the pipeline runs shallow.
constexpr std::chrono::milliseconds HELP_AFTER(20);

}  // namespace

OrderedPipeline::OrderedPipeline(Executor& executor, int threads, uint64_t maxBytesInFlight)
    : _inline(threads <= 1 || executor.Threads() == 1),
      _maxCheckers(std::min(threads, executor.Threads())),
      _maxBytes(maxBytesInFlight),
      _checks(executor) {
    if (!_inline)
        _committer = std::thread([this] { CommitLoop(); });
}

OrderedPipeline::~OrderedPipeline() {
    {
        std::lock_guard<std::mutex> guard(_lock);
        _stopping = true;
    }
    NotifyAll();
    _checks.Cancel();
    if (_committer.joinable())
        _committer.join();
}

void OrderedPipeline::Submit(Buffer buffer, Check check, Commit commit) {
    const uint64_t bytes = buffer.size();
    Submit(std::move(buffer), std::move(check), std::move(commit), bytes);
}

void OrderedPipeline::Submit(Buffer buffer, Check check, Commit commit, uint64_t heldBytes) {
    if (_inline) {
        if (_failure)
            Rethrow(_failure);
        try {
            check(buffer);
            commit(buffer);
        } catch (...) {
            _failure = std::current_exception();
            throw;
        }
        _peakBytes = std::max<uint64_t>(_peakBytes, heldBytes);
        return;
    }
    auto job = std::make_shared<Job>();
    const uint64_t bytes = heldBytes;
    job->held = bytes;
    job->buffer = std::move(buffer);
    job->check = std::move(check);
    job->commit = std::move(commit);
    std::unique_lock<std::mutex> guard(_lock);
    _freed.wait(guard, [&] { return _failure || _jobs.empty() || _bytesInFlight + bytes <= _maxBytes; });
    if (_failure) {
        const std::exception_ptr failure = _failure;
        guard.unlock();
        Rethrow(failure);
    }
    _jobs.push_back(std::move(job));
    _bytesInFlight += bytes;
    _peakBytes = std::max(_peakBytes, _bytesInFlight);
    // A busy checker takes the next job itself; another is started only for a backlog, since a
    // wake-up per small buffer would cost this thread more than the check.
    const size_t queued = _jobs.size() - _firstQueued;
    const bool start = _checkers < _maxCheckers && (_checkers == 0 || queued > 1);
    if (start)
        _checkers++;
    guard.unlock();
    if (start)
        _checks.Run([this] { CheckQueued(); });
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
    _committable.notify_all();
    _freed.notify_all();
}

void OrderedPipeline::CheckQueued() {
    std::unique_lock<std::mutex> guard(_lock);
    while (!_stopping && _firstQueued < _jobs.size()) CheckOne(guard);
    _checkers--;
}

void OrderedPipeline::CheckOne(std::unique_lock<std::mutex>& guard) {
    std::shared_ptr<Job> job = _jobs[_firstQueued++];
    job->state = State::Checking;
    guard.unlock();
    std::exception_ptr refusal;
    try {
        ErrorsHeldHere held;  // also on the committer: reported where the failure is rethrown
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

void OrderedPipeline::CommitLoop() {
    ErrorsHeldHere held;
    std::unique_lock<std::mutex> guard(_lock);
    while (true) {
        auto ready = [&] {
            return _stopping || (!_jobs.empty() &&
                                 (_jobs.front()->state == State::Checked || _jobs.front()->state == State::Refused));
        };
        if (!_committable.wait_for(guard, HELP_AFTER, ready) && !_jobs.empty() &&
            _jobs.front()->state == State::Queued) {
            // No worker took it meanwhile (they may all be busy elsewhere, or none could start):
            // nothing can be committed before it, so it is checked here.
            CheckOne(guard);
        }
        if (!ready())
            continue;
        if (_stopping)
            return;
        std::shared_ptr<Job> job = _jobs.front();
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
        const uint64_t bytes = job->held;
        Buffer().swap(job->buffer);  // freed outside the lock
        job->check = nullptr;
        job->commit = nullptr;  // and what they hold
        job.reset();
        guard.lock();
        _committing = false;
        if (error) {
            FailLocked(error);
            NotifyAll();
        } else if (!_jobs.empty()) {
            _jobs.pop_front();
            _firstQueued--;
            _bytesInFlight -= bytes;
            _freed.notify_one();  // the submitter and Drain run on one thread
        }
    }
}

}  // namespace Ferry
