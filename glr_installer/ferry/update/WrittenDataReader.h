#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ferry/base/Executor.h"
#include "ferry/base/Hash.h"
#include "ferry/base/UniqueFd.h"
#include "ferry/update/ReadBack.h"

namespace Ferry {

// One extent of compressed data and the hash it must have.
struct ExpectedExtent {
    uint64_t offset;
    uint32_t size;
    HashDigest hash;
};

// Extents handed to a WrittenDataReader together, as it read them back: from the offset of the
// first to the end of the last, a digest of where each lay, and whether the data of each had its
// hash. Kept this small, whatever the number of files, because a download holds it until the end.
struct CheckedRange {
    uint64_t begin = 0, end = 0;
    uint32_t count = 0;
    HashDigest layout;
    bool matched = true;
    uint64_t mismatchAt = 0;  // offset of the first extent whose data did not have its hash
};

// What a WrittenDataReader read of its file before it was stopped, in the order of the offsets.
// It holds only for the file of that device and inode.
struct CheckedExtents {
    uint64_t device = 0, inode = 0;
    std::vector<CheckedRange> ranges;
};

enum class ReadBeforehand { No, Matched, Mismatched };
// For each of `extents` (disjoint, in the order of their offsets): whether a range read it back,
// exactly there and with exactly that size, and its data had its hash.
std::vector<ReadBeforehand> ReadBeforehandOf(const std::vector<CheckedRange>& ranges,
                                             const std::vector<DataExtent>& extents);

class WrittenDataReader;

// The reading back of files being written, shared by all of them: on at most `threadsNum` of an
// executor's workers at once, each with one buffer it reuses while it reads, however many files
// are written at once, so that reading adds little to the peak.
class WrittenDataReaders {
public:
    WrittenDataReaders(Executor& executor, int threadsNum);
    // Once every reader of it is gone: they hold it.
    ~WrittenDataReaders();
    WrittenDataReaders(const WrittenDataReaders&) = delete;
    WrittenDataReaders& operator=(const WrittenDataReaders&) = delete;

private:
    friend class WrittenDataReader;
    struct Batch {
        WrittenDataReader* reader;
        std::vector<ExpectedExtent> extents;
    };
    // On a worker: reads the queued batches while there are some.
    void Work();
    // Reads one batch taken from the queue; under the mutex, which it releases meanwhile.
    void Read(Batch& batch, uint8_t* buffer, std::unique_lock<std::mutex>& lock);

    const int _threadsNum;
    std::mutex _mutex;
    std::condition_variable _batchDone;
    std::deque<Batch> _queue;
    size_t _queuedExtents = 0;
    int _reading = 0;  // workers at the queue
    bool _ending = false;
    TaskGroup _workers;
};

// Reads back the extents of one file being written, on shared workers, as the writer hands over
// what a flush has made durable, so that once the file is complete little is left to read.
// Adding never waits for the reading, which may fall behind: what it has not read when stopped
// is the caller's to read. Only compressed hashes are taken: contents to inflate are left to the
// caller.
class WrittenDataReader {
public:
    // Reads `fd` through a duplicate of its own, which stays valid after the writer closes or
    // renames the file.
    WrittenDataReader(int fd, std::shared_ptr<WrittenDataReaders> threads);
    // Stops as Stop() does.
    ~WrittenDataReader();
    WrittenDataReader(const WrittenDataReader&) = delete;
    WrittenDataReader& operator=(const WrittenDataReader&) = delete;

    // The extents of files that a flush has just made durable (only then does what is read count
    // as read from disk), in the order of their offsets.
    void Add(std::vector<ExpectedExtent> extents);
    // Returns what was read. What is being read or still queued is dropped, unless `readQueued`
    // asks to read it first (for a caller with nothing else to do meanwhile, which reads what no
    // worker has taken itself). Later calls return nothing.
    CheckedExtents Stop(bool readQueued = false);

private:
    friend class WrittenDataReaders;
    // False when stopped before the end, or when an extent could not be read.
    bool Check(const std::vector<ExpectedExtent>& extents, uint8_t* buffer, CheckedRange& range) const;

    const std::shared_ptr<WrittenDataReaders> _threads;
    UniqueFd _fd;
    uint64_t _device = 0, _inode = 0;
    // Under the threads' mutex:
    std::vector<CheckedRange> _read;
    int _pending = 0;  // batches queued or being read
    bool _stopped = false;
    std::atomic<bool> _stopping{false}, _readQueued{false};
};

}  // namespace Ferry
