#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ferry/base/ProgressIndicator.h"

namespace Ferry {

struct RequestPlan;

// End offset of a range that runs to the end of a file whose size is not known yet.
constexpr uint32_t OPEN_RANGE_END = 0xFFFFFFFFu;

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
    int lowSpeedTime;    // seconds below LOW_SPEED_LIMIT before a request is abandoned
    int connectTimeout;  // seconds
};

constexpr int SPEED_PROFILES_NUM = 5;
// From the fastest (many ranges, big requests) to the most careful.
extern const SpeedProfile SPEED_PROFILES[SPEED_PROFILES_NUM];

constexpr int LOW_SPEED_LIMIT = 1000;             // bytes per second
constexpr int ESTIMATED_DOWNLOAD_OVERHEAD = 100;  // bytes added to every download's progress weight
// Default cap on the body of a request for an open range; see Downloader::SetOpenRangeLimit.
constexpr uint64_t DEFAULT_OPEN_RANGE_LIMIT = 1ull << 30;

// When `line` begins with `prefix` (letter case ignored), the rest of `line`; otherwise null.
const char* CheckHttpPrefix(const std::string& line, const std::string& prefix);

// Fetches byte ranges of remote files over HTTP(S), packing neighbouring ranges of one URL into
// single- and multi-range requests. Enqueue everything, call DownloadAll once, read the totals.
// Not copyable; owned by one caller on one thread.
class Downloader {
public:
    // Receives a download's bytes exactly once; the buffer is valid only during the call.
    using DataCallback = std::function<void(const void* data, uint32_t length)>;

    struct Download {
        DownloadSource src;
        DataCallback dataCallback;
        std::vector<uint8_t> data;  // received so far (a split download fills over several requests)
        uint64_t progressWeight = 0;
    };

    // The share of one download that one request carries, in absolute file offsets.
    struct SubTask {
        int downloadIdx = -1;
        std::pair<uint32_t, uint32_t> byterange{0, 0};
    };

    struct UrlState {
        std::vector<int> downloadIds;  // sorted by begin offset
        int doneCnt = 0;               // leading entries of downloadIds already delivered
        int doneBytesNext = 0;         // bytes of downloadIds[doneCnt] already received
        int speedProfile = 0;          // row of SPEED_PROFILES
    };

    // The answer to one request, or one part of a multipart answer.
    struct CurlResponse {
        std::string url;
        std::vector<uint8_t> data;
        uint32_t totalSize = OPEN_RANGE_END;  // from Content-Range; unknown until seen
        std::pair<uint32_t, uint32_t> onerange{OPEN_RANGE_END, OPEN_RANGE_END};  // begin == end: no range seen
        std::string boundary;  // "\r\n--" + token; empty if single range
        double progressRatio = 0.0;
        uint64_t bytesDownloaded = 0;
        double requestWeight = 0.0;
        // Most body bytes this request may usefully bring; more means the answer is not what was asked.
        uint64_t maxDataSize = UINT64_MAX;
        // Why a callback refused the answer and stopped the transfer; empty if none did.
        std::string refusal;
    };

    Downloader();
    virtual ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Queues a download; nothing is sent. A range must not be empty.
    void EnqueueDownload(const DownloadSource& source, const DataCallback& dataCallback);
    void SetProgressCallback(const ProgressCallback& callback);
    // Silent: an error on one URL abandons that URL only; its undelivered callbacks never run.
    void SetErrorMode(bool silent);
    // Copied; null clears it. Without one, the HTTP library sends none.
    void SetUserAgent(const char* userAgent);
    // Blocked: every request carries one range at most.
    void SetMultipartBlocked(bool blocked);
    // Cap on the body of a request for an open range (a whole file of unknown size).
    void SetOpenRangeLimit(uint64_t bytes);

    // Runs the whole queue, once per downloader. Throws ErrorException on the first error
    // unless the error mode is silent.
    void DownloadAll();

    // Body bytes of the requests that succeeded, multipart framing included.
    uint64_t TotalBytesDownloaded() const { return _totalBytesDownloaded; }

    // Splits a multipart/byteranges body into its parts (appended to `parts`).
    static void BreakMultipartResponse(const CurlResponse& whole, std::vector<CurlResponse>& parts);

protected:
    // The row a request uses; a seam for tests that need shorter time-outs.
    virtual SpeedProfile GetSpeedProfile(int row) const;

private:
    // Drives the response callbacks and the assembly without a server (fuzzing, regression tests).
    friend class DownloaderProbe;

    struct CurlHandleDeleter {
        void operator()(void* handle) const;
    };

    void DownloadAllForUrl(const std::string& url);
    bool DownloadOneRequest(const std::string& url, const std::vector<SubTask>& subtasks, int lowSpeedTime,
                            int connectTimeout);
    void StartResponse(const std::string& url, const RequestPlan& plan);
    void ConfigureTransfer(const std::string& url, const std::string& rangeText, int lowSpeedTime, int connectTimeout);
    void LearnOpenRangeEnd(const SubTask& first);
    // False for a time-out; throws for every other failure.
    bool CheckTransferResult(const std::string& url, int result, long status, int segments, int64_t weightedSize);
    static std::vector<CurlResponse> SplitIntoParts(std::unique_ptr<CurlResponse> whole);
    void AssembleParts(const std::string& url, const std::vector<SubTask>& subtasks,
                       const std::vector<CurlResponse>& parts);
    int UpdateProgress();

    static size_t HeaderCallback(char* buffer, size_t size, size_t count, void* userdata);
    static size_t WriteCallback(char* buffer, size_t size, size_t count, void* userdata);
    static int XferInfoCallback(void* userdata, int64_t dlTotal, int64_t dlNow, int64_t ulTotal, int64_t ulNow);

    bool _silentErrors = false;
    std::optional<std::string> _userAgent;
    bool _blockMultipart = false;
    ProgressCallback _progressCallback;
    std::vector<Download> _downloads;
    std::map<std::string, UrlState> _urlStates;
    std::unique_ptr<CurlResponse> _currResponse;
    double _doneWeight = 0.0;
    uint64_t _totalBytesDownloaded = 0;
    std::unique_ptr<void, CurlHandleDeleter> _curlHandle;
    int _requestCounter = 0;
    uint64_t _openRangeLimit = DEFAULT_OPEN_RANGE_LIMIT;
    // Thrown by the progress callback inside a transfer; rethrown once the HTTP library returns.
    std::exception_ptr _callbackException;
};

}  // namespace Ferry
