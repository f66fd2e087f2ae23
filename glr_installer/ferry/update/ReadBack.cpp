/*
 * Flushes a written file and hashes its extents as two separate tasks, both started by the
 * constructor. The hashing task groups the extents into blocks, and workers leave each extent's
 * digests and failure at that extent's own index. Errors are only recorded there; Finish() waits
 * for both tasks, then reports them in extent order and hands the digests over. Since it moves the
 * results out, it serves one call per object.
 */
#include "ferry/update/ReadBack.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/ParallelFor.h"
#include "ferry/base/Path.h"
#include "ferry/base/UniqueFd.h"

namespace Ferry {

namespace {

constexpr size_t READ_CHUNK = 1u << 20;
constexpr size_t INFLATE_CHUNK = 256u << 10;
// Small entries go in blocks, so that handing them out costs less than hashing them.
constexpr size_t ENTRIES_PER_BLOCK = 16;
constexpr uint64_t BLOCK_BYTES = 4u << 20;

// A view of a buffer the caller owns; copying it copies no bytes.
struct Span {
    uint8_t* data() const { return bytes; }
    size_t size() const { return length; }
    uint8_t* bytes;
    size_t length;
};

// Inflates a raw deflate stream fed in pieces, hashing and counting what comes out.
class ContentsHasher {
public:
    // Negative window bits select raw deflate, the form zip entries hold, with no zlib header or
    // checksum. Zeroing the stream first gives zlib its default allocators. A failed init leaves
    // _ok false, so Update() and Finish() both refuse.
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
        // A full output buffer may mean zlib still holds output, so the loop goes on even without
        // input. With a 256 KiB buffer, input that expands to 600 KiB comes out as 256, 256 and 88
        // KiB; the last round leaves room and ends the loop.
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
        // Also catches extra bytes that arrive in a later piece: the loop is then skipped and
        // avail_in stays above zero.
        if (_ended && _stream.avail_in > 0)
            _ok = false;
        return _ok;
    }

    // False unless the stream ended exactly with its data.
    bool Finish(ExtentDigests& digests) {
        // A truncated stream passes every Update(), so only the missing end marker reveals it
        // here. The digests are left untouched in that case.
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

// Reads the extent in buffer-sized steps, so one of 2.5 MiB with a 1 MiB buffer takes reads of 1,
// 1 and 0.5 MiB. An empty extent reads nothing and gets the hash of no data, but with `inflate` it
// counts as corrupt, as no stream ended.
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
            // For a failed read `at` is the file offset reached; for corrupt data it is the start
            // of the extent.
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
        // The size is tested before an extent is added, so a block may pass 4 MiB by its last one:
        // extents of 3, 3 and 1 MiB give the half-open index ranges [0, 2) and [2, 3).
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

ReadBack::ReadBack(std::string path, std::vector<DataExtent> extents, Executor& executor)
    : _path(std::move(path)), _extents(std::move(extents)), _flushing(executor), _hashing(executor) {
    // The directory too: the old data goes once this is done, and the new name must survive.
    _flushing.Run([this] { SyncFileToDisk(_path); });
    // `_hashed` belongs to this task until _hashing.Wait() returns; nothing may read it earlier.
    _hashing.Run([this, &executor] { _hashed = HashExtents(_path, _extents, executor); });
}

// Work not started is dropped: nobody asks for its results any more.
ReadBack::~ReadBack() {
    _hashing.Cancel();
    _flushing.Cancel();
}

ReadBack::Hashed ReadBack::HashExtents(const std::string& path, const std::vector<DataExtent>& extents,
                                       Executor& executor) {
    Hashed result;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        result.openError = errno;
        return result;
    }
    try {
        // Sized before the workers start, so that no slot moves while they write.
        result.digests.resize(extents.size());
        result.failures.resize(extents.size());
        const std::vector<std::pair<size_t, size_t>> blocks = BlocksOf(extents);
        ParallelFor(
            executor, 0, int(blocks.size()),
            [&](int b) {
                // Per block, no larger than its extents need: a buffer per worker would outlast
                // the read-back, since the workers do.
                const auto [first, last] = blocks[size_t(b)];
                // Starting at 1 keeps the buffer non-empty for a block of empty extents. A largest
                // extent of 300 KiB gives a 300 KiB buffer, one of 5 MiB gives 1 MiB.
                uint64_t largest = 1;
                bool inflate = false;
                for (size_t i = first; i < last; i++) {
                    largest = std::max<uint64_t>(largest, extents[i].size);
                    inflate = inflate || extents[i].inflate;
                }
                const size_t bufferSize = size_t(std::min<uint64_t>(READ_CHUNK, largest));
                std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferSize]);
                std::vector<uint8_t> inflated(inflate ? INFLATE_CHUNK : 0);
                for (size_t i = first; i < last; i++)
                    HashExtent(fd.get(), extents[i], {buffer.get(), bufferSize}, inflated, result.digests[i],
                               result.failures[i]);
            },
            1);
    } catch (...) {
        // Kept for Finish() to rethrow on the caller's thread.
        result.fatal = std::current_exception();
    }
    return result;
}

void ReadBack::WaitFlushed() {
    if (_flushWaited)
        return;
    // Set first, so that Finish() does not wait again after an explicit call.
    _flushWaited = true;
    _flushing.Wait();
}

std::vector<ExtentDigests> ReadBack::Finish(const std::vector<std::string>& names) {
    FERRY_ASSERT(names.size() == _extents.size());
    _hashing.Wait();
    WaitFlushed();
    Hashed hashed = std::move(_hashed);
    // This and the open error come before the loop, because the failure slots may then be missing
    // or only partly filled.
    if (hashed.fatal)
        std::rethrow_exception(hashed.fatal);
    if (hashed.openError)
        g_logger->errorf(lcCantOpenFile, "Failed to open file \"%s\" (%s)", _path.c_str(),
                         SystemErrorText(hashed.openError).c_str());
    for (size_t i = 0; i < hashed.failures.size(); i++) {
        const Failure& failure = hashed.failures[i];
        if (failure.ended)
            g_logger->errorf(lcFailure, "File %s ends at offset %llu, inside the data written there", _path.c_str(),
                             (unsigned long long)failure.at);
        if (failure.error)
            g_logger->errorf(lcFailure, "Failed to read file %s (%s)", _path.c_str(),
                             SystemErrorText(failure.error).c_str());
        if (failure.corrupt)
            g_logger->errorf(lcFailure, "Compressed data of %s at offset %llu of %s does not inflate", names[i].c_str(),
                             (unsigned long long)failure.at, _path.c_str());
    }
    return std::move(hashed.digests);
}

// Gives callers with their own descriptor and buffers the same hashing. `failure` is written only
// when something goes wrong, so it must come in fresh.
void HashExtentAt(int fd, const DataExtent& extent, uint8_t* buffer, size_t bufferSize, std::vector<uint8_t>& inflated,
                  ExtentDigests& digests, ReadBack::Failure& failure) {
    HashExtent(fd, extent, {buffer, bufferSize}, inflated, digests, failure);
}

}  // namespace Ferry
