#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ferry/base/Executor.h"

namespace Ferry {

// Buffers that are checked on an executor's workers, side by side, and then committed one at a
// time in the order they were submitted, on a thread of the pipeline's own (the one thread it
// makes): the submitting thread goes on receiving while earlier buffers are checked and written. The first failure in
// submission order (of a check or a commit) stops the pipeline; nothing submitted after it is committed. With one
// thread everything runs on the submitting thread, in the same order, with the same results.
class OrderedPipeline {
public:
    using Buffer = std::vector<uint8_t>;
    // Run on a worker; throws to refuse the buffer. It may fill the buffer in place (a buffer
    // read from a file while others are received), keeping its size, which is what is held.
    using Check = std::function<void(Buffer&)>;
    // Run in submission order after its check passed; throws to stop the pipeline.
    using Commit = std::function<void(const Buffer&)>;

    // At most `threads` checks at once (1, or an executor of one worker: no threads at all);
    // submitting waits while more than `maxBytesInFlight` are held, except that a single buffer
    // may always go in.
    OrderedPipeline(Executor& executor, int threads, uint64_t maxBytesInFlight);
    // Drops what was not committed yet, after the jobs being checked or committed end.
    ~OrderedPipeline();
    OrderedPipeline(const OrderedPipeline&) = delete;
    OrderedPipeline& operator=(const OrderedPipeline&) = delete;

    // Queues a buffer; rethrows the pipeline's failure when it has one (Rethrow).
    void Submit(Buffer buffer, Check check, Commit commit);
    // The same for a job that holds `heldBytes` elsewhere than in its buffer (several buffers
    // checked and committed together, say): what counts against the bytes in flight.
    void Submit(Buffer buffer, Check check, Commit commit, uint64_t heldBytes);
    // Waits until everything submitted was committed, or the pipeline failed: returns the
    // failure (null when none) without throwing.
    std::exception_ptr Drain();
    // Bytes held at most at once so far (submitted and not yet committed or dropped).
    uint64_t PeakBytesInFlight() const;

private:
    enum class State { Queued, Checking, Checked, Refused };
    struct Job {
        Buffer buffer;
        Check check;
        Commit commit;
        uint64_t held = 0;
        State state = State::Queued;
        std::exception_ptr refusal;
    };

    // On a worker: checks the queued jobs while there are some.
    void CheckQueued();
    // Under the lock, which it releases while it checks.
    void CheckOne(std::unique_lock<std::mutex>& guard);
    void CommitLoop();
    // Under the lock: the pipeline stops at `error`; queued jobs are dropped.
    void FailLocked(std::exception_ptr error);
    void NotifyAll();

    const bool _inline;
    const int _maxCheckers;
    const uint64_t _maxBytes;
    mutable std::mutex _lock;
    // Each waiter has its own: waking every thread at every buffer costs more than the checks.
    std::condition_variable _committable;    // the front job checked or queued, or stopping
    std::condition_variable _freed;          // room for the submitter, everything committed, or a failure
    std::deque<std::shared_ptr<Job>> _jobs;  // in submission order, the next to commit first
    size_t _firstQueued = 0;                 // jobs are taken in order: those before it are taken
    uint64_t _bytesInFlight = 0, _peakBytes = 0;
    int _checkers = 0;         // workers checking the queue
    bool _committing = false;  // the front job is being committed outside the lock
    bool _stopping = false;
    std::exception_ptr _failure;
    TaskGroup _checks;
    std::thread _committer;
};

}  // namespace Ferry
