#include "ferry/update/ReadBack.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/ParallelFor.h"

namespace Ferry {

namespace {

constexpr size_t READ_CHUNK = 1u << 20;
// Smaller for the reader beside a download, whose buffers add to the download's peak; mapped,
// so that a buffer held for the whole download pins nothing of the heap the download frees.
constexpr size_t WRITTEN_DATA_CHUNK = 128u << 10;
// Extents waiting for that reader at most; beyond, it has fallen so far behind that those added
// are left to the caller, rather than held in memory.
constexpr size_t MAX_QUEUED_EXTENTS = 4096;
constexpr size_t INFLATE_CHUNK = 256u << 10;
// Small entries go in blocks, so that handing them out costs less than hashing them.
constexpr size_t ENTRIES_PER_BLOCK = 16;
constexpr uint64_t BLOCK_BYTES = 4u << 20;

struct Span {
    uint8_t* data() const { return bytes; }
    size_t size() const { return length; }
    uint8_t* bytes;
    size_t length;
};

// Inflates a raw deflate stream fed in pieces, hashing and counting what comes out.
class ContentsHasher {
public:
    ContentsHasher() {
        memset(&_stream, 0, sizeof(_stream));
        _ok = inflateInit2(&_stream, -MAX_WBITS) == Z_OK;
    }
    ~ContentsHasher() { inflateEnd(&_stream); }
    ContentsHasher(const ContentsHasher&) = delete;
    ContentsHasher& operator=(const ContentsHasher&) = delete;

    // False once the stream is broken, or has data after its end.
    bool Update(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
        _stream.next_in = const_cast<Bytef*>(data);
        _stream.avail_in = uInt(size);
        while (_ok && !_ended && (_stream.avail_in > 0 || _stream.avail_out == 0)) {
            _stream.next_out = out.data();
            _stream.avail_out = uInt(out.size());
            int status = inflate(&_stream, Z_NO_FLUSH);
            size_t produced = out.size() - _stream.avail_out;
            _hasher.Update(out.data(), produced);
            _crc = crc32(_crc, out.data(), uInt(produced));
            _size += produced;
            if (status == Z_STREAM_END)
                _ended = true;
            else if (status == Z_BUF_ERROR)
                break;  // all input taken and all output given
            else if (status != Z_OK)
                _ok = false;
        }
        if (_ended && _stream.avail_in > 0)
            _ok = false;
        return _ok;
    }

    // False unless the stream ended exactly with its data.
    bool Finish(ExtentDigests& digests) {
        if (!_ok || !_ended)
            return false;
        digests.contents = _hasher.Finalize();
        digests.contentsCrc = uint32_t(_crc);
        digests.contentsSize = _size;
        return true;
    }

private:
    z_stream _stream;
    Hasher _hasher;
    uLong _crc = crc32(0L, Z_NULL, 0);
    uint64_t _size = 0;
    bool _ok = false;
    bool _ended = false;
};

void HashExtent(int fd, const DataExtent& extent, Span buffer, std::vector<uint8_t>& inflated, ExtentDigests& digests,
                ReadBack::Failure& failure) {
    Hasher hasher;
    std::unique_ptr<ContentsHasher> contents;
    if (extent.inflate)
        contents = std::make_unique<ContentsHasher>();
    for (uint64_t done = 0; done < extent.size;) {
        size_t want = size_t(std::min<uint64_t>(buffer.size(), extent.size - done));
        const int64_t n = ReadFullyAt(fd, buffer.data(), want, extent.offset + done);
        if (n <= 0) {
            failure = {n < 0 ? errno : 0, n == 0, false, extent.offset + done};
            return;
        }
        hasher.Update(buffer.data(), uint64_t(n));
        if (contents && !contents->Update(buffer.data(), size_t(n), inflated)) {
            failure = {0, false, true, extent.offset};
            return;
        }
        done += uint64_t(n);
    }
    digests.compressed = hasher.Finalize();
    if (contents && !contents->Finish(digests))
        failure = {0, false, true, extent.offset};
}

// Consecutive extents taken together, up to a count or a size, so that handing them out costs
// less than hashing them and no worker gets many large ones at once.
std::vector<std::pair<size_t, size_t>> BlocksOf(const std::vector<DataExtent>& extents) {
    std::vector<std::pair<size_t, size_t>> blocks;
    uint64_t bytes = 0;
    for (size_t i = 0; i < extents.size(); i++) {
        if (blocks.empty() || blocks.back().second - blocks.back().first >= ENTRIES_PER_BLOCK || bytes >= BLOCK_BYTES) {
            blocks.emplace_back(i, i);
            bytes = 0;
        }
        blocks.back().second = i + 1;
        bytes += extents[i].size;
    }
    return blocks;
}

}  // namespace

ReadBack::ReadBack(std::string path, std::vector<DataExtent> extents, int threadsNum)
    : _path(std::move(path)), _extents(std::move(extents)) {
    _flushed = std::async(std::launch::async, [this] { return Flush(_path); });
    _hashed = std::async(std::launch::async, [this, threadsNum] { return HashExtents(_path, _extents, threadsNum); });
}

ReadBack::~ReadBack() {
    if (_hashed.valid())
        _hashed.wait();
    if (_flushed.valid())
        _flushed.wait();
}

int ReadBack::Flush(const std::string& path) {
    // The directory too: the old data goes once this returns, and the new name must survive.
    size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    for (const std::string* each : {&path, &directory}) {
        int fd = open(each->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno;
        int result = fsync(fd);
        int error = errno;
        close(fd);
        // EINVAL: a file system without sync support (some FUSE mounts): nothing to wait for.
        if (result != 0 && error != EINVAL)
            return error;
    }
    return 0;
}

ReadBack::Hashed ReadBack::HashExtents(const std::string& path, const std::vector<DataExtent>& extents,
                                       int threadsNum) {
    Hashed result;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.openError = errno;
        return result;
    }
    try {
        result.digests.resize(extents.size());
        result.failures.resize(extents.size());
        const std::vector<std::pair<size_t, size_t>> blocks = BlocksOf(extents);
        ParallelFor(
            0, int(blocks.size()),
            [&](int b) {
                thread_local std::vector<uint8_t> buffer(READ_CHUNK);
                thread_local std::vector<uint8_t> inflated(INFLATE_CHUNK);
                for (size_t i = blocks[size_t(b)].first; i < blocks[size_t(b)].second; i++)
                    HashExtent(fd, extents[i], {buffer.data(), buffer.size()}, inflated, result.digests[i],
                               result.failures[i]);
            },
            threadsNum, 1);
    } catch (...) {
        result.fatal = std::current_exception();
    }
    close(fd);
    return result;
}

void ReadBack::WaitFlushed() {
    if (!_flushed.valid())
        return;
    int flushError = _flushed.get();
    if (flushError)
        g_logger->errorf(lcFailure, "Failed to flush %s to disk (%s)", _path.c_str(),
                         SystemErrorText(flushError).c_str());
}

std::vector<ExtentDigests> ReadBack::Finish(const std::vector<std::string>& names) {
    FERRY_ASSERT(names.size() == _extents.size());
    _hashed.wait();
    WaitFlushed();
    Hashed hashed = _hashed.get();
    if (hashed.fatal)
        std::rethrow_exception(hashed.fatal);
    if (hashed.openError)
        g_logger->errorf(lcCantOpenFile, "Failed to open file \"%s\" (%s)", _path.c_str(), strerror(hashed.openError));
    for (size_t i = 0; i < hashed.failures.size(); i++) {
        const Failure& failure = hashed.failures[i];
        if (failure.ended)
            g_logger->errorf(lcFailure, "File %s ends at offset %llu, inside the data written there", _path.c_str(),
                             (unsigned long long)failure.at);
        if (failure.error)
            g_logger->errorf(lcFailure, "Failed to read file %s: %s", _path.c_str(), strerror(failure.error));
        if (failure.corrupt)
            g_logger->errorf(lcFailure, "Compressed data of %s at offset %llu of %s does not inflate", names[i].c_str(),
                             (unsigned long long)failure.at, _path.c_str());
    }
    return std::move(hashed.digests);
}

namespace {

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
    _fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (_fd >= 0 && fstat(_fd, &info) == 0) {
        _device = uint64_t(info.st_dev);
        _inode = uint64_t(info.st_ino);
    }
}

WrittenDataReader::~WrittenDataReader() {
    Stop();
    if (_fd >= 0)
        close(_fd);
}

void WrittenDataReader::Add(std::vector<ExpectedExtent> extents) {
    if (extents.empty())
        return;
    WrittenDataReaders& threads = *_threads;
    {
        std::lock_guard<std::mutex> lock(threads._mutex);
        // Fallen that far behind, the threads leave the rest to the caller rather than hold it in memory.
        if (_stopped || _fd < 0 ||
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
        HashExtent(_fd, {extent.offset, extent.size, false}, {buffer, WRITTEN_DATA_CHUNK}, unused, digests, failure);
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
