#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "ferry/base/Executor.h"
#include "ferry/base/Hash.h"

namespace Ferry {

// Where one entry's compressed data lies in a file: [offset, offset + size). With `inflate` the
// data is a raw deflate stream whose contents are hashed as well.
struct DataExtent {
    uint64_t offset;
    uint32_t size;
    bool inflate = false;
};

struct ExtentDigests {
    HashDigest compressed;
    // Only for extents read with `inflate`:
    HashDigest contents;
    uint32_t contentsCrc = 0;
    uint64_t contentsSize = 0;
};

// A file just written, flushed to disk and its extents read back and hashed on an executor's
// workers, beside whatever the caller does meanwhile. Nothing of it touches the log: Finish()
// waits and reports, on the caller's thread.
class ReadBack {
public:
    ReadBack(std::string path, std::vector<DataExtent> extents, Executor& executor);
    // Waits for the work, if Finish() was not called.
    ~ReadBack();
    ReadBack(const ReadBack&) = delete;
    ReadBack& operator=(const ReadBack&) = delete;

    const std::string& path() const { return _path; }
    const std::vector<DataExtent>& extents() const { return _extents; }

    // Waits until the file is on disk; a failed flush is reported here.
    void WaitFlushed();
    // The digests of the extents, in their order, once the file is on disk. A failed flush is
    // reported first; then a read that fails or ends early, or a deflate stream that is broken
    // or does not end with its extent, for the first such extent, naming names[i] of it.
    std::vector<ExtentDigests> Finish(const std::vector<std::string>& names);

    struct Failure {
        int error = 0;         // errno of a failed read
        bool ended = false;    // the file ended inside the extent
        bool corrupt = false;  // the deflate stream is broken or does not end with the extent
        uint64_t at = 0;
    };

private:
    struct Hashed {
        int openError = 0;
        std::vector<ExtentDigests> digests;
        std::vector<Failure> failures;
        std::exception_ptr fatal;  // the workers could not run
    };
    static Hashed HashExtents(const std::string& path, const std::vector<DataExtent>& extents, Executor& executor);

    const std::string _path;
    const std::vector<DataExtent> _extents;
    Hashed _hashed;
    bool _flushWaited = false;
    // Last, so that they are waited for before the members they use go.
    TaskGroup _flushing, _hashing;
};

// Reads one extent of `fd` through `buffer` (of `bufferSize` bytes, reused by the caller) and
// hashes its data, inflating it too where the extent says so into the scratch `inflated`. What
// went wrong is left in `failure`.
void HashExtentAt(int fd, const DataExtent& extent, uint8_t* buffer, size_t bufferSize, std::vector<uint8_t>& inflated,
                  ExtentDigests& digests, ReadBack::Failure& failure);

}  // namespace Ferry
