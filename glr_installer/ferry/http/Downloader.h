#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ferry/base/Logging.h"
#include "ferry/base/ProgressIndicator.h"
#include "ferry/http/MultipartReader.h"
#include "ferry/http/SlowRequestPolicy.h"

namespace Ferry {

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
// Connections to one server at once, each kept alive, when each request carries one range.
constexpr int MAX_TRANSFERS_PER_SERVER = 4;
// Single-range requests planned together; they queue for the connections, so that one slow
// answer does not leave the others idle. Their bytes together stay within two requests' worth.
constexpr int MAX_REQUESTS_PER_BATCH = 16;
// Multi-range requests of one URL in flight at once, each on its own connection: one answer is
// taken apart while the next is on the wire.
constexpr int MULTIPART_REQUESTS_IN_FLIGHT = 2;
constexpr int MAX_REDIRECTS = 5;

using ByteRange = std::pair<uint32_t, uint32_t>;

// How a server is asked for the ranges of its files. A server starts at Multipart and moves
// down, never up, when its answers show it cannot do better; the choice lasts for the process.
enum class RangeMode {
    Multipart = 0,    // several ranges per request, answered multipart/byteranges
    SingleRange = 1,  // one range per request, several requests in flight
    Stream = 2,       // the server ignores Range: each file is read once from its start
};

// "scheme://host:port/" of a URL, the port always written: the key of a server's RangeMode.
std::string ServerOrigin(const std::string& url);
RangeMode ServerRangeMode(const std::string& url);
// Moves the server of `url` down to `mode` (never up) and logs once what it did.
void DowngradeServer(const std::string& url, RangeMode mode, const std::string& behaviour);
// Every server back at Multipart (tests).
void ForgetServerRangeModes();
// Certificates of this file are trusted, instead of the system's store, by every downloader
// that is not given one of its own; empty restores the system's store.
void SetDefaultCaFile(const std::string& path);

// What one request asks for, worked out from its sub-tasks before anything is sent.
struct RequestPlan {
    std::vector<ByteRange> ranges;  // merged, ascending: what the answer must cover
    std::string rangeText;          // the Range header's value after "bytes="
    int64_t weightedSize = 0;       // the sub-tasks' share of their downloads' progress weights
    uint64_t maxBodySize = 0;       // most body bytes a correct answer may carry
    bool openRange = false;         // a range runs to the end of a file of unknown size
    bool stream = false;            // one open range from the first byte, the rest thrown away
};

// When `line` begins with `prefix` (letter case ignored), the rest of `line`; otherwise null.
const char* CheckHttpPrefix(const std::string& line, const std::string& prefix);

// A URL whose answers failed at the HTTP level (an error status, a reset, an answer cut short or
// malformed, repeated time-outs, a request given up as too slow): another source of the same
// bytes may serve them instead. Failures of the caller's own callbacks are never this.
class UrlFailed : public ErrorException {
public:
    UrlFailed(const ErrorException& cause, const std::string& url_) : ErrorException(cause), url(url_) {}
    std::string url;
};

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

    struct Download {
        DownloadSource src;
        DataCallback dataCallback;
        BufferCallback bufferCallback;  // instead of dataCallback when set
        ArrivalCallback arrivalCallback;
        std::vector<uint8_t> data;  // the range's first bytes, received so far, possibly over several requests
        uint64_t progressWeight = 0;
        // Every byte is in `data`; the callback runs once the ones before it ran, or after a stop.
        bool complete = false;
    };

    // The share of one download that one request carries, in absolute file offsets.
    struct SubTask {
        int downloadIdx = -1;
        std::pair<uint32_t, uint32_t> byterange{0, 0};
    };

    struct UrlState {
        std::vector<int> downloadIds;  // sorted by begin offset
        int doneCnt = 0;               // leading entries of downloadIds already delivered
        int speedProfile = 0;          // row of SPEED_PROFILES
    };

    // A download an answer's bytes may go to, in ascending order of `begin`; `reach` is the
    // greatest end among it and the ones before it, so that a search by offset finds overlaps.
    struct Destination {
        uint32_t begin = 0;
        uint32_t reach = 0;
        int downloadIdx = -1;
    };

    // The answer to one request, or one part of a multipart answer.
    struct CurlResponse {
        std::string url;
        std::vector<uint8_t> data;            // a part's bytes; an answer's own go to its downloads as they arrive
        uint32_t totalSize = OPEN_RANGE_END;  // from Content-Range; unknown until seen
        ByteRange onerange{OPEN_RANGE_END, OPEN_RANGE_END};  // begin == end: no range seen
        std::string boundary;                                // "\r\n--" + token; empty if single range
        double progressRatio = 0.0;
        uint64_t bytesDownloaded = 0;
        double requestWeight = 0.0;
        // Most body bytes this request may usefully bring; more means the answer is not what was asked.
        uint64_t maxDataSize = UINT64_MAX;
        // Why a callback refused the answer and stopped the transfer; empty if none did.
        std::string refusal;
        // Why the request was given up as too slow; empty if it was not.
        std::string abandoned;
        // What the request asks for (0 for an open range), when it started, when its last byte came.
        uint64_t expectedBytes = 0;
        std::chrono::steady_clock::time_point started{};
        std::chrono::steady_clock::time_point lastByteAt{};

        // What was asked, for the callbacks to judge the answer by.
        std::vector<ByteRange> asked;
        bool streamRequest = false;
        // Of the answer now arriving (a redirect's own headers are forgotten at the next status line).
        long status = 0;
        uint64_t contentLength = UINT64_MAX;
        // The body is the file itself from `streamOffset` on (a 200, or a stream's 206): the asked
        // bytes go to `keptParts`, one per asked range, the rest is counted and dropped.
        bool streaming = false;
        uint64_t streamOffset = 0;
        uint64_t bytesThrownAway = 0;
        std::vector<CurlResponse> keptParts;
        // Where the bytes of a 206 go as they arrive, and whose downloads are handed over as soon
        // as they complete (none: kept until the request finishes).
        std::vector<Destination> destinations;
        UrlState* urlState = nullptr;
        uint64_t bodyBytes = 0;
        std::unique_ptr<MultipartReader> multipart;  // made with the first bytes of a multipart body
        std::string multipartProblem;                // why the body cannot be split; empty if it can
        uint64_t partNext = 0;                       // offset of the next byte of the part arriving
        uint32_t partEnd = 0;                        // end of the range that part claims
        size_t partsSeen = 0;
        // Bytes that came before the bytes ahead of them in their download (parts out of order, or
        // a later request of a split download): placed once the request finishes.
        std::vector<CurlResponse> heldParts;
        bool complete = false;  // the last asked byte arrived and the transfer was stopped on purpose
        // Set when the answer shows that the server needs a simpler way of asking.
        std::optional<RangeMode> downgradeTo;
        std::string behaviour;               // what the server did, for the log
        std::vector<std::string> locations;  // redirect targets, in order
        std::string effectiveUrl;            // where the answer came from after redirects
        char errorText[256] = {};            // the HTTP library's own words for a failure
        int result = 0;                      // the transfer's CURLcode
        Downloader* owner = nullptr;
    };

    // One request of a batch: its sub-tasks and what it asks for.
    struct Request {
        std::vector<SubTask> subtasks;
        RequestPlan plan;
        int lowSpeedTime = 0;
        int connectTimeout = 0;
        std::unique_ptr<CurlResponse> response;
        void* easy = nullptr;  // the transfer handle while it runs
        bool finished = false;
    };

    // How a request ended, when it did not throw.
    enum class Outcome { Done, TimedOut, Downgraded };

    Downloader();
    virtual ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Queues a download; nothing is sent. A range must not be empty.
    void EnqueueDownload(const DownloadSource& source, const DataCallback& dataCallback);
    // The same, handing the bytes over instead of lending them.
    void EnqueueBufferDownload(const DownloadSource& source, const BufferCallback& bufferCallback,
                               const ArrivalCallback& arrivalCallback = ArrivalCallback());
    // Room for `count` more downloads: a queue of tens of thousands grown by doubling holds up to
    // twice what it needs, at the peak of the run.
    void ReserveDownloads(size_t count);
    void SetProgressCallback(const ProgressCallback& callback);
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
    uint64_t TotalBytesDownloaded() const { return _totalBytesDownloaded; }
    // Requests sent, the ones that failed or were asked again included.
    int RequestsSent() const { return _requestCounter; }

    // Splits a multipart/byteranges body into its parts (appended to `parts`); throws when it cannot.
    static void BreakMultipartResponse(const CurlResponse& whole, std::vector<CurlResponse>& parts);
    // The same, returning the reason instead of throwing; empty when every part was split.
    static std::string SplitMultipart(const CurlResponse& whole, std::vector<CurlResponse>& parts);

protected:
    // The row a request uses; a seam for tests that need shorter time-outs.
    virtual SpeedProfile GetSpeedProfile(int row) const;

private:
    // Drives the response callbacks and the assembly without a server (fuzzing, regression tests).
    friend class DownloaderProbe;
    // Takes the parts of a multipart answer to their downloads.
    class PartPlacer;

    struct CurlHandleDeleter {
        void operator()(void* handle) const;
    };
    struct CurlMultiDeleter {
        void operator()(void* handle) const;
    };
    // Where the next request of a URL starts: a position in its downloadIds and a byte offset.
    struct Cursor {
        int position = 0;
        uint32_t next = 0;
    };

    void DownloadAllForUrl(const std::string& url);
    std::vector<Request> PlanBatch(const std::string& url, const UrlState& state, SpeedProfile profile, RangeMode mode);
    std::vector<SubTask> CollectSubTasks(const UrlState& state, Cursor& cursor, const SpeedProfile& profile) const;
    Cursor FirstNeeded(const UrlState& state) const;
    void RunBatch(const std::string& url, std::vector<Request>& batch);
    // Requests of one URL, kept MAX_REQUESTS_PER_BATCH deep (single ranges) or
    // MULTIPART_REQUESTS_IN_FLIGHT deep (several ranges each) and finished in plan order as their
    // answers come; returns at the first time-out or downgrade, or when all ran.
    Outcome RunWindow(const std::string& url, UrlState& state, SpeedProfile profile, RangeMode mode);
    // Moves the answers of finished transfers into their requests; false when none finished.
    bool CollectFinished(std::vector<Request*>& running);
    void ConfigureTransfer(void* easy, const std::string& url, Request& request);
    Outcome FinishRequest(const std::string& url, Request& request);
    void LearnOpenRangeEnds(const Request& request);
    // False for a time-out; throws for every other failure.
    bool CheckTransferResult(const std::string& url, const Request& request, long status);
    // Points the request's answer at its downloads; `state`, when given, gets them handed over
    // as they complete.
    void AimResponse(Request& request, UrlState* state) const;
    // Adds the next bytes of a download, showing them to its arrival callback.
    static void AppendBytes(Download& download, const uint8_t* bytes, size_t length);
    // Puts bytes of the file at `offset` into the downloads they belong to.
    void PlaceBytes(CurlResponse& response, uint32_t offset, const uint8_t* bytes, uint32_t length);
    // The bytes of a 206 as they arrive: false stops the transfer.
    bool ReceiveBody(CurlResponse& response, const uint8_t* bytes, size_t length);
    // What a finished answer still has to place, in ascending order: the held bytes, or a
    // streamed answer's asked ranges. Counts the parts the answer brought.
    static std::vector<CurlResponse> TakeParts(CurlResponse& whole, size_t& partCount);
    // Appends each part's bytes to its downloads; the first shortfall against the sub-tasks, or empty.
    std::string AssembleParts(const std::string& url, const std::vector<SubTask>& subtasks,
                              const std::vector<CurlResponse>& parts);
    // Runs the callbacks of the leading complete downloads of a URL.
    void DeliverCompleted(UrlState& state);
    // After a stop: every complete download not handed over yet, in order, gaps skipped.
    void DeliverCompletedAfterStop(UrlState& state);
    void Deliver(Download& download);
    int UpdateProgress();

    static size_t HeaderCallback(char* buffer, size_t size, size_t count, void* userdata);
    static size_t WriteCallback(char* buffer, size_t size, size_t count, void* userdata);
    static int XferInfoCallback(void* userdata, int64_t dlTotal, int64_t dlNow, int64_t ulTotal, int64_t ulNow);
    // Reports progress from inside a transfer, a few times a second; false once it must stop.
    static bool ReportFromTransfer(CurlResponse& response);
    // At the end of each answer's headers: false stops the transfer (the answer is of no use).
    static bool JudgeHeaders(CurlResponse& response);
    static void KeepStreamedBytes(CurlResponse& response, const uint8_t* bytes, size_t length);

    bool _silentErrors = false;
    std::optional<std::string> _userAgent;
    bool _blockMultipart = false;
    ProgressCallback _progressCallback;
    std::vector<Download> _downloads;
    std::map<std::string, UrlState> _urlStates;
    std::vector<CurlResponse*> _inFlight;
    double _doneWeight = 0.0;
    uint64_t _totalProgressWeight = 0;                            // of every download enqueued
    std::chrono::steady_clock::time_point _lastProgressReport{};  // reported from inside a transfer
    uint64_t _totalBytesDownloaded = 0;
    std::unique_ptr<void, CurlMultiDeleter> _multiHandle;
    std::vector<std::unique_ptr<void, CurlHandleDeleter>> _easyHandles;
    std::optional<std::string> _caFile;
    bool _interrupted = false;
    // The progress callback asked for the stop (not a failure of the caller's own).
    bool _stopAsked = false;
    std::set<std::string> _redirectsLogged;
    int _requestCounter = 0;
    uint64_t _openRangeLimit = DEFAULT_OPEN_RANGE_LIMIT;
    // Thrown by the progress callback inside a transfer; rethrown once the HTTP library returns.
    std::exception_ptr _callbackException;
    // A callback of the caller threw: the error is the caller's, not the URL's.
    bool _callerFailed = false;
    SlowRequestPolicy _slowPolicy;
    // Best average speed of the requests that succeeded: what "far below" is measured against.
    double _bestBytesPerSecond = 0.0;
};

}  // namespace Ferry
