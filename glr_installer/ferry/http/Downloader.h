#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ferry/base/Logging.h"
#include "ferry/base/ProgressIndicator.h"
#include "ferry/http/ServerRegistry.h"
#include "ferry/http/SlowRequestPolicy.h"

namespace Ferry {

// End offset of a range that runs to the end of a file whose size is not known yet.
constexpr uint32_t OPEN_RANGE_END = 0xFFFFFFFFu;

// Default cap on the body of a request for an open range; see Downloader::SetOpenRangeLimit.
constexpr uint64_t DEFAULT_OPEN_RANGE_LIMIT = 1ull << 30;

// One download: a URL and the half-open byte range [first, second) of the remote file.
struct DownloadSource {
    std::string url;
    std::pair<uint32_t, uint32_t> byterange{0, 0};

    DownloadSource() = default;
    // The whole file: [0, OPEN_RANGE_END).
    explicit DownloadSource(const std::string& url_) : url(url_), byterange(0, OPEN_RANGE_END) {}
    DownloadSource(const std::string& url_, uint32_t begin, uint32_t end) : url(url_), byterange(begin, end) {}
};

// One row of the schedule that requests step down through after time-outs.
struct SpeedProfile {
    uint32_t maxBytes;   // useful bytes per request
    int maxSegments;     // separate ranges per request
    int lowSpeedTime;    // seconds below the low-speed limit before a request is abandoned
    int connectTimeout;  // seconds
};

// A URL whose answers failed at the HTTP level (an error status, a reset, an answer cut short or
// malformed, repeated time-outs, a request given up as too slow): another source of the same
// bytes may serve them instead. Failures of the caller's own callbacks are never this.
class UrlFailed : public ErrorException {
public:
    UrlFailed(const ErrorException& cause, const std::string& url_, int curlCode_ = 0, long httpStatus_ = 0)
        : ErrorException(cause), url(url_), curlCode(curlCode_), httpStatus(httpStatus_) {}
    // Whether the failure may pass by itself, so that asking the same source again is worth it:
    // a connection reset, an answer cut short, a 5xx, 408 or 429. Not a refused or malformed
    // answer, another 4xx, a request given up as too slow, or time-outs, which the downloader
    // already asked again through its speed schedule.
    bool Transient() const;
    std::string url;
    // What the transfer that failed last said: the HTTP library's code and the HTTP status (0:
    // none); both 0 when the failure was not one transfer's.
    int curlCode;
    long httpStatus;
};

class DownloadEngine;

// Fetches byte ranges of remote files over HTTP(S), packing neighbouring ranges of one URL into
// single- and multi-range requests. Enqueue everything, call DownloadAll once, read the totals.
// Not copyable; owned by one caller on one thread.
class Downloader {
public:
    // Receives a download's bytes exactly once; the buffer is valid only during the call.
    using DataCallback = std::function<void(const void* data, uint32_t length)>;
    // Receives a download's bytes exactly once, to keep: they may go on to another thread.
    using BufferCallback = std::function<void(std::vector<uint8_t>&& data)>;
    // Sees a download's bytes in order, each once, as they arrive and before they are handed
    // over, so that work on them can start early; the buffer is valid only during the call.
    using ArrivalCallback = std::function<void(const uint8_t* data, size_t length)>;

    // Asks the servers the way `servers` has learned they must be asked, and teaches it what
    // their answers show; trusts its CA file unless SetCaFile says otherwise. `servers` must
    // outlive the downloader.
    explicit Downloader(ServerRegistry& servers);
    virtual ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Queues a download; nothing is sent. A range must not be empty.
    void EnqueueDownload(const DownloadSource& source, const DataCallback& dataCallback);
    // The same, handing the bytes over instead of lending them.
    void EnqueueBufferDownload(const DownloadSource& source, const BufferCallback& bufferCallback,
                               const ArrivalCallback& arrivalCallback = ArrivalCallback());
    // The same for a download that need not be held whole: `pieceCallback` gets its bytes in
    // order as they arrive, each once, and none is kept; `doneCallback` runs once the last came.
    // What a failed download handed over is the caller's to discard.
    void EnqueueStreamedDownload(const DownloadSource& source, const DataCallback& pieceCallback,
                                 const std::function<void()>& doneCallback);
    // Room for `count` more downloads: a queue of tens of thousands grown by doubling holds up to
    // twice what it needs, at the peak of the run.
    void ReserveDownloads(size_t count);
    void SetProgressCallback(const ProgressCallback& callback);
    // Runs after the downloads handed over together, one after the other: those that the same
    // piece of an answer completed, or the end of a request. A caller that gathers what it is
    // handed passes it on from here, once per piece instead of once per download.
    void SetHandOverEndCallback(const std::function<void()>& callback);
    // Silent: an error on one URL abandons that URL only; the callbacks of its downloads that did
    // not complete never run.
    void SetErrorMode(bool silent);
    // Copied; null clears it. Without one, the HTTP library sends none.
    void SetUserAgent(const char* userAgent);
    // Blocked: every request carries one range at most.
    void SetMultipartBlocked(bool blocked);
    // Cap on the body of a request for an open range (a whole file of unknown size).
    void SetOpenRangeLimit(uint64_t bytes);
    // Certificates of this file are trusted instead of the system's store (test servers).
    void SetCaFile(const std::string& path);
    // When a request that still brings bytes is given up; DefaultSlowRequestPolicy() otherwise.
    void SetSlowRequestPolicy(const SlowRequestPolicy& policy);

    // Runs the whole queue, once per downloader. Throws on the first error unless the error mode
    // is silent: UrlFailed when the URL's answers failed, ErrorException otherwise.
    void DownloadAll();

    // Body bytes of the requests that succeeded, multipart framing included.
    uint64_t TotalBytesDownloaded() const;
    // Requests sent, the ones that failed or were asked again included.
    int RequestsSent() const;

protected:
    // The row a request uses; a seam for tests that need shorter time-outs.
    virtual SpeedProfile GetSpeedProfile(int row) const;

private:
    std::unique_ptr<DownloadEngine> _engine;
};

}  // namespace Ferry
