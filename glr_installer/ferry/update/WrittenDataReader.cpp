#include "ferry/update/WrittenDataReader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <system_error>

namespace Ferry {

namespace {

// Smaller for the reader beside a download, whose buffers add to the download's peak; mapped,
// so that a buffer held for the whole download pins nothing of the heap the download frees.
constexpr size_t WRITTEN_DATA_CHUNK = 128u << 10;
// Extents waiting for that reader at most; beyond, it has fallen so far behind that those added
// are left to the caller, rather than held in memory.
constexpr size_t MAX_QUEUED_EXTENTS = 4096;

void AddToLayout(Hasher& layout, uint64_t offset, uint32_t size) {
    uint8_t bytes[12];
    for (int i = 0; i < 8; i++) bytes[i] = uint8_t(offset >> (8 * i));
    for (int i = 0; i < 4; i++) bytes[8 + i] = uint8_t(size >> (8 * i));
    layout.Update(bytes, sizeof(bytes));
}

}  // namespace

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

WrittenDataReaders::WrittenDataReaders(int threadsNum) : _threadsNum(std::max(threadsNum, 1)) {}

WrittenDataReaders::~WrittenDataReaders() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _ending = true;
    }
    _queued.notify_all();
    for (std::thread& thread : _threads) thread.join();
}

void WrittenDataReaders::Work() {
    void* mapped = mmap(nullptr, WRITTEN_DATA_CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::unique_ptr<void, std::function<void(void*)>> buffer(mapped == MAP_FAILED ? nullptr : mapped,
                                                             [](void* at) { munmap(at, WRITTEN_DATA_CHUNK); });
    std::unique_lock<std::mutex> lock(_mutex);
    while (true) {
        _queued.wait(lock, [this] { return _ending || !_queue.empty(); });
        if (_queue.empty())
            return;
        Batch batch = std::move(_queue.front());
        _queue.pop_front();
        _queuedExtents -= batch.extents.size();
        lock.unlock();
        CheckedRange range;
        const bool read = buffer && batch.reader->Check(batch.extents, static_cast<uint8_t*>(buffer.get()), range);
        lock.lock();
        if (read)
            batch.reader->_read.push_back(range);
        batch.reader->_pending--;
        _batchDone.notify_all();
    }
}

WrittenDataReader::WrittenDataReader(int fd, std::shared_ptr<WrittenDataReaders> threads)
    : _threads(std::move(threads)) {
    struct stat info;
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
    {
        std::lock_guard<std::mutex> lock(threads._mutex);
        // Fallen that far behind, the threads leave the rest to the caller rather than hold it in memory.
        if (_stopped || !_fd ||
            (!threads._queue.empty() && threads._queuedExtents + extents.size() > MAX_QUEUED_EXTENTS))
            return;
        try {
            while (int(threads._threads.size()) < threads._threadsNum)
                threads._threads.emplace_back([&threads] { threads.Work(); });
        } catch (const std::system_error&) {
            if (threads._threads.empty())
                return;  // nothing reads them: the caller does
        }
        threads._queuedExtents += extents.size();
        threads._queue.push_back({this, std::move(extents)});
        _pending++;
    }
    threads._queued.notify_one();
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
        if (range.matched && digests.compressed != extent.hash) {
            range.matched = false;
            range.mismatchAt = extent.offset;
        }
        AddToLayout(layout, extent.offset, extent.size);
    }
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
    _readQueued = readQueued;
    _stopping = true;
    if (!readQueued) {
        for (auto batch = threads._queue.begin(); batch != threads._queue.end();) {
            if (batch->reader != this) {
                ++batch;
                continue;
            }
            threads._queuedExtents -= batch->extents.size();
            _pending--;
            batch = threads._queue.erase(batch);
        }
    }
    threads._batchDone.wait(lock, [this] { return _pending == 0; });
    CheckedExtents checked{_device, _inode, std::move(_read)};
    _read.clear();
    lock.unlock();
    std::sort(checked.ranges.begin(), checked.ranges.end(),
              [](const CheckedRange& a, const CheckedRange& b) { return a.begin < b.begin; });
    return checked;
}

}  // namespace Ferry
