/*
 * Reads back extents of a file while it is still being written and hashes them, so that less is
 * left to check at the end. Add queues a batch under the mutex shared by all readers and starts a
 * worker while fewer than the limit are running. Work takes batches off the queue and Check turns
 * each into one CheckedRange, stored in its reader. Stop removes the reader's own batches from the
 * queue, waits until none is pending and returns the ranges sorted. ReadBeforehandOf compares such
 * ranges with a list of extents.
 */
#include "ferry/update/WrittenDataReader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace Ferry {

namespace {

// Smaller for the reader beside a download, whose buffers add to the download's peak; mapped,
// so that a buffer held for the whole download pins nothing of the heap the download frees.
constexpr size_t WRITTEN_DATA_CHUNK = 128u << 10;
// Extents waiting for that reader at most; beyond, it has fallen so far behind that those added
// are left to the caller, rather than held in memory.
constexpr size_t MAX_QUEUED_EXTENTS = 4096;

// Feeds fixed little-endian bytes, so the digest depends on neither host byte order nor struct
// padding. Offset 258 with size 1 gives 2, 1 and six zeros, then 1 and three zeros.
void AddToLayout(Hasher& layout, uint64_t offset, uint32_t size) {
    uint8_t bytes[12];
    for (int i = 0; i < 8; i++) bytes[i] = uint8_t(offset >> (8 * i));
    for (int i = 0; i < 4; i++) bytes[8 + i] = uint8_t(size >> (8 * i));
    layout.Update(bytes, sizeof(bytes));
}

}  // namespace

// Walks both lists once with an index that only moves forward, so the ranges must be sorted by
// their begin, as Stop returns them.
std::vector<ReadBeforehand> ReadBeforehandOf(const std::vector<CheckedRange>& ranges,
                                             const std::vector<DataExtent>& extents) {
    std::vector<ReadBeforehand> result(extents.size(), ReadBeforehand::No);
    size_t first = 0;
    for (const CheckedRange& range : ranges) {
        while (first < extents.size() && extents[first].offset < range.begin) first++;
        size_t last = first;
        Hasher layout;
        while (last < extents.size() && extents[last].offset < range.end) {
            AddToLayout(layout, extents[last].offset, extents[last].size);
            last++;
        }
        // The digest catches different inner boundaries: extents 0+10 and 10+20 agree with a batch
        // of 0+15 and 15+15 in count, begin and end, but not in layout. The test for no extents
        // comes before extents[first] is touched, which may lie past the end. After a miss, first
        // stays put, so a later range can still claim these extents.
        if (last - first != range.count || last == first || extents[first].offset != range.begin ||
            extents[last - 1].offset + extents[last - 1].size != range.end || layout.Finalize() != range.layout)
            continue;
        for (size_t i = first; i < last; i++)
            result[i] = !range.matched && extents[i].offset == range.mismatchAt ? ReadBeforehand::Mismatched
                                                                                : ReadBeforehand::Matched;
        first = last;
    }
    return result;
}

// Clamped to between one and the executor's worker count: 8 asked of 4 workers gives 4, and 0
// gives 1.
WrittenDataReaders::WrittenDataReaders(Executor& executor, int threadsNum)
    : _threadsNum(std::max(std::min(threadsNum, executor.Threads()), 1)), _workers(executor) {}

WrittenDataReaders::~WrittenDataReaders() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _ending = true;
    }
    _workers.Cancel();
}

// The mutex is released while reading, so Add need not wait for the disk. The range is stored
// before _pending drops, under one hold of the lock, so a Stop that sees zero has every result.
// Without a buffer the batch is still counted down, or Stop would wait forever.
void WrittenDataReaders::Read(Batch& batch, uint8_t* buffer, std::unique_lock<std::mutex>& lock) {
    _queuedExtents -= batch.extents.size();
    lock.unlock();
    CheckedRange range;
    const bool read = buffer && batch.reader->Check(batch.extents, buffer, range);
    lock.lock();
    if (read)
        batch.reader->_read.push_back(range);
    batch.reader->_pending--;
    _batchDone.notify_all();
}

void WrittenDataReaders::Work() {
    void* mapped = mmap(nullptr, WRITTEN_DATA_CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::unique_ptr<void, std::function<void(void*)>> buffer(mapped == MAP_FAILED ? nullptr : mapped,
                                                             [](void* at) { munmap(at, WRITTEN_DATA_CHUNK); });
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_ending && !_queue.empty()) {
        Batch batch = std::move(_queue.front());
        _queue.pop_front();
        Read(batch, static_cast<uint8_t*>(buffer.get()), lock);
    }
    // Lowered under the same hold of the lock that found the queue empty. A batch added afterwards
    // therefore sees the free slot and starts a worker, instead of counting on one that is
    // leaving.
    _reading--;
}

WrittenDataReader::WrittenDataReader(int fd, std::shared_ptr<WrittenDataReaders> threads)
    : _threads(std::move(threads)) {
    struct stat info;
    // If duplicating fails, Add takes nothing and Stop returns no ranges.
    _fd.Reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (_fd && fstat(_fd.get(), &info) == 0) {
        _device = uint64_t(info.st_dev);
        _inode = uint64_t(info.st_ino);
    }
}

WrittenDataReader::~WrittenDataReader() {
    Stop();
}

void WrittenDataReader::Add(std::vector<ExpectedExtent> extents) {
    if (extents.empty())
        return;
    WrittenDataReaders& threads = *_threads;
    bool start = false;
    {
        // An empty queue accepts a batch of any size; otherwise the total counts: with 4000
        // extents queued, 100 more would make 4100, over 4096, and are dropped.
        std::lock_guard<std::mutex> lock(threads._mutex);
        // Fallen that far behind, the threads leave the rest to the caller rather than hold it in memory.
        if (_stopped || !_fd ||
            (!threads._queue.empty() && threads._queuedExtents + extents.size() > MAX_QUEUED_EXTENTS))
            return;
        threads._queuedExtents += extents.size();
        threads._queue.push_back({this, std::move(extents)});
        _pending++;
        start = threads._reading < threads._threadsNum;
        // The slot is counted here, before the task runs, so that two calls cannot both take the
        // last one.
        if (start)
            threads._reading++;
    }
    if (start)
        threads._workers.Run([&threads] { threads.Work(); });
}

bool WrittenDataReader::Check(const std::vector<ExpectedExtent>& extents, uint8_t* buffer, CheckedRange& range) const {
    std::vector<uint8_t> unused;
    Hasher layout;
    for (const ExpectedExtent& extent : extents) {
        if (_stopping && !_readQueued)
            return false;
        ExtentDigests digests;
        ReadBack::Failure failure;
        HashExtentAt(_fd.get(), {extent.offset, extent.size, false}, buffer, WRITTEN_DATA_CHUNK, unused, digests,
                     failure);
        if (failure.error || failure.ended)
            return false;
        // A mismatch does not end the loop, because the layout digest must cover the whole batch.
        if (range.matched && digests.compressed != extent.hash) {
            range.matched = false;
            range.mismatchAt = extent.offset;
        }
        AddToLayout(layout, extent.offset, extent.size);
    }
    // Add queues no empty batch, so front and back exist.
    range.begin = extents.front().offset;
    range.end = extents.back().offset + extents.back().size;
    range.count = uint32_t(extents.size());
    range.layout = layout.Finalize();
    return true;
}

CheckedExtents WrittenDataReader::Stop(bool readQueued) {
    WrittenDataReaders& threads = *_threads;
    std::unique_lock<std::mutex> lock(threads._mutex);
    _stopped = true;
    // Set before _stopping, as Check reads both without the mutex: once it sees the stop, it also
    // sees whether to read on.
    _readQueued = readQueued;
    _stopping = true;
    std::vector<uint8_t> buffer;
    for (auto batch = threads._queue.begin(); batch != threads._queue.end();) {
        if (batch->reader != this) {
            ++batch;
            continue;
        }
        WrittenDataReaders::Batch taken = std::move(*batch);
        threads._queue.erase(batch);
        if (readQueued) {
            // The workers may be busy elsewhere: this thread waits anyway.
            buffer.resize(WRITTEN_DATA_CHUNK);
            threads.Read(taken, buffer.data(), lock);
        } else {
            threads._queuedExtents -= taken.extents.size();
            _pending--;
        }
        // Starts over, since Read released the mutex and the queue may have changed meanwhile,
        // leaving old iterators invalid.
        batch = threads._queue.begin();
    }
    // Batches already taken by workers point to this reader, so it must not go away before they
    // finish.
    threads._batchDone.wait(lock, [this] { return _pending == 0; });
    CheckedExtents checked{_device, _inode, std::move(_read)};
    _read.clear();
    lock.unlock();
    // Workers may finish batches in a different order from the one they were queued in.
    std::sort(checked.ranges.begin(), checked.ranges.end(),
              [](const CheckedRange& a, const CheckedRange& b) { return a.begin < b.begin; });
    return checked;
}

}  // namespace Ferry
