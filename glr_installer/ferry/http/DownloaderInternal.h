#pragma once

// The downloader's own workings: for its .cpp files, its tests and the fuzz targets, nobody else.

#include <array>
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

#include "ferry/http/Downloader.h"
#include "ferry/http/MultipartReader.h"

namespace Ferry {

constexpr int SPEED_PROFILES_NUM = 5;
// From the fastest (many ranges, big requests) to the most careful.
extern const SpeedProfile SPEED_PROFILES[SPEED_PROFILES_NUM];

constexpr int LOW_SPEED_LIMIT = 1000;             // bytes per second
constexpr int ESTIMATED_DOWNLOAD_OVERHEAD = 100;  // bytes added to every download's progress weight
// Connections to one server at once, each kept alive, when each request carries one range.
constexpr int MAX_TRANSFERS_PER_SERVER = 4;
// Single-range requests planned together; they queue for the connections, so that one slow
// answer does not leave the others idle. Their bytes together stay within two requests' worth.
constexpr int MAX_REQUESTS_PER_BATCH = 16;
// Single-range requests in flight at once to a server that answers over HTTP/2, as streams of
// one connection: enough to keep a link with long round trips busy with small ranges, well
// below the 100 streams that servers allow by default.
constexpr int MAX_STREAMS_IN_FLIGHT = 64;
// Multi-range requests of one URL in flight at once, each on its own connection: one answer is
// taken apart while the next is on the wire.
constexpr int MULTIPART_REQUESTS_IN_FLIGHT = 2;
constexpr int MAX_REDIRECTS = 5;

using ByteRange = std::pair<uint32_t, uint32_t>;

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

// A queued download and what has arrived of it.
struct Download {
    DownloadSource src;
    Downloader::DataCallback dataCallback;
    Downloader::BufferCallback bufferCallback;  // instead of dataCallback when set
    Downloader::ArrivalCallback arrivalCallback;
    std::vector<uint8_t> data;  // the range's first bytes, received so far, possibly over several requests
    // Streamed: every piece goes to dataCallback as it arrives and nothing is kept in `data`;
    // doneCallback runs once the last came.
    bool streamed = false;
    std::function<void()> doneCallback;
    uint64_t handedOver = 0;  // bytes of a streamed download already given to dataCallback
    uint64_t progressWeight = 0;
    // Every byte is in `data` (or handed over, when streamed); the callback runs once the ones
    // before it ran, or after a stop.
    bool complete = false;

    // Bytes of the range received so far, kept or handed over.
    uint32_t Have() const { return uint32_t(handedOver + data.size()); }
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
    bool postponed = false;        // put behind the other files once
};

// A download an answer's bytes may go to, in ascending order of `begin`; `reach` is the
// greatest end among it and the ones before it, so that a search by offset finds overlaps.
struct Destination {
    uint32_t begin = 0;
    uint32_t reach = 0;
    int downloadIdx = -1;
};

// Bytes of the remote file from `range.first` on; `range` is what they were sent as, which a
// server may get wrong in either direction.
struct Part {
    ByteRange range{OPEN_RANGE_END, OPEN_RANGE_END};
    std::vector<uint8_t> data;
};

// What a request asks, fixed before it is sent: every answer is judged against it.
struct RequestSpec {
    std::string url;
    std::vector<ByteRange> ranges;
    bool stream = false;
    // Most body bytes this request may usefully bring; more means the answer is not what was asked.
    uint64_t maxBodySize = UINT64_MAX;
    // What the request asks for (0 for an open range or a stream).
    uint64_t expectedBytes = 0;
    // Its share of the downloader's progress.
    double weight = 0.0;
};

// The answer now arriving to a request: what its status line and headers said, and where its
// body stands. A new status line (a redirect, an interim 1xx) starts a new one.
struct Answer {
    long status = 0;
    uint64_t contentLength = UINT64_MAX;
    uint32_t totalSize = OPEN_RANGE_END;                     // from Content-Range; unknown until seen
    ByteRange contentRange{OPEN_RANGE_END, OPEN_RANGE_END};  // begin == end: no range seen
    std::string boundary;                                    // "\r\n--" + token; empty if single range
    double progressRatio = 0.0;
    uint64_t bytesDownloaded = 0;
    // Why a callback refused the answer and stopped the transfer; empty if none did.
    std::string refusal;
    // Why the request was given up as too slow; empty if it was not.
    std::string abandoned;
    // The body is the file itself from `streamOffset` on (a 200, or a stream's 206): the asked
    // bytes go to `keptParts`, one per asked range, the rest is counted and dropped.
    bool streaming = false;
    uint64_t streamOffset = 0;
    uint64_t bytesThrownAway = 0;
    std::vector<Part> keptParts;
    // Instead of keeping them, the streamed bytes go to their streamed downloads as they come.
    bool placeStream = false;
    uint64_t bodyBytes = 0;
    std::unique_ptr<MultipartReader> multipart;  // made with the first bytes of a multipart body
    std::string multipartProblem;                // why the body cannot be split; empty if it can
    uint64_t partNext = 0;                       // offset of the next byte of the part arriving
    uint32_t partEnd = 0;                        // end of the range that part claims
    size_t partsSeen = 0;
    // Bytes that came before the bytes ahead of them in their download (parts out of order, or
    // a later request of a split download): placed once the request finishes.
    std::vector<Part> heldParts;
    bool complete = false;  // the last asked byte arrived and the transfer was stopped on purpose
    // Set when the answer shows that the server needs a simpler way of asking.
    std::optional<RangeMode> downgradeTo;
    std::string behaviour;   // what the server did, for the log
    bool wholeFile = false;  // it answered several ranges with the whole file
};

class DownloadEngine;

// One request on the wire: what it asks, what the transfer did across redirects, the answer
// arriving now and, once it ended, how.
struct Transfer {
    RequestSpec spec;
    DownloadEngine* owner = nullptr;
    // Where the bytes of a 206 go as they arrive, and whose downloads are handed over as soon
    // as they complete (none: kept until the request finishes).
    std::vector<Destination> destinations;
    UrlState* urlState = nullptr;
    // When it started, when its last byte came.
    std::chrono::steady_clock::time_point started{};
    std::chrono::steady_clock::time_point lastByteAt{};
    std::string startUrl;                // the URL asked, or where its remembered redirects ended
    std::vector<std::string> locations;  // redirect targets, in order, the remembered ones first
    char errorText[256] = {};            // the HTTP library's own words for a failure
    Answer answer;
    std::string effectiveUrl;  // where the answer came from after redirects
    int result = 0;            // the transfer's CURLcode
    bool http2 = false;        // the answer came over HTTP/2
};

// One request of a batch: its sub-tasks, what it asks for and its transfer.
struct Request {
    std::vector<SubTask> subtasks;
    RequestPlan plan;
    int lowSpeedTime = 0;
    int connectTimeout = 0;
    std::unique_ptr<Transfer> transfer;
    void* easy = nullptr;  // the transfer handle while it runs
    bool finished = false;
};

// Splits a multipart/byteranges body into its parts (appended to `parts`); throws when it cannot.
// `boundary` is "\r\n--" and the token.
void BreakMultipartResponse(const std::string& boundary, const std::vector<uint8_t>& body, std::vector<Part>& parts);
// The same, returning the reason instead of throwing; empty when every part was split.
std::string SplitMultipart(const std::string& boundary, const std::vector<uint8_t>& body, std::vector<Part>& parts);

// What the caller chose for a downloader's requests; see Downloader's setters.
struct DownloadSettings {
    ProgressCallback progressCallback;
    std::function<void()> handOverEnd;
    bool silentErrors = false;
    std::optional<std::string> userAgent;
    bool blockMultipart = false;
    uint64_t openRangeLimit = DEFAULT_OPEN_RANGE_LIMIT;
    std::optional<std::string> caFile;
    SlowRequestPolicy slowPolicy = DefaultSlowRequestPolicy();
    // The rows requests step down through.
    std::array<SpeedProfile, SPEED_PROFILES_NUM> profiles;
};

// What a Downloader does.
class DownloadEngine {
public:
    // Trusts the CA file of `servers`, if it names one.
    explicit DownloadEngine(ServerRegistry& servers);
    ~DownloadEngine();
    DownloadEngine(const DownloadEngine&) = delete;
    DownloadEngine& operator=(const DownloadEngine&) = delete;

    void EnqueueDownload(const DownloadSource& source, const Downloader::DataCallback& dataCallback);
    // The download enqueued last.
    Download& LastDownload() { return _downloads.back(); }
    void ReserveDownloads(size_t count) { _downloads.reserve(_downloads.size() + count); }
    void DownloadAll();
    uint64_t TotalBytesDownloaded() const { return _totalBytesDownloaded; }
    int RequestsSent() const { return _requestCounter; }

    // Read as the requests are made.
    DownloadSettings settings;

private:
    // Drives the response callbacks and the assembly without a server (fuzzing, regression tests).
    friend class DownloaderProbe;
    // Takes the parts of a multipart answer to their downloads.
    class PartPlacer;

    // How a request ended, when it did not throw.
    enum class Outcome { Done, TimedOut, Downgraded };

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

    // False when the file is better asked again after the others: its server just answered
    // several ranges with the whole file, which a cache in front is still fetching.
    bool DownloadAllForUrl(const std::string& url, bool mayPostpone);
    // How `url` is asked now: its server's mode, at most several ranges when they are blocked.
    RangeMode ModeFor(const std::string& url) const;
    std::vector<Request> PlanBatch(const std::string& url, const UrlState& state, SpeedProfile profile, RangeMode mode);
    std::vector<SubTask> CollectSubTasks(const UrlState& state, Cursor& cursor, const SpeedProfile& profile) const;
    Cursor FirstNeeded(const UrlState& state) const;
    void RunBatch(const std::string& url, std::vector<Request>& batch);
    // Requests of one URL, kept MAX_REQUESTS_PER_BATCH deep (single ranges) or
    // MULTIPART_REQUESTS_IN_FLIGHT deep (several ranges each) and finished in plan order as their
    // answers come; returns at the first time-out or downgrade, or when all ran.
    Outcome RunWindow(const std::string& url, UrlState& state, SpeedProfile profile, RangeMode mode);
    // Asks the server for the last byte of `url` alone, which a cache that fetches whole files
    // answers once its copy is complete: true when the answer was that byte.
    bool AwaitWholeFileCopy(const std::string& url);
    // Moves the answers of finished transfers into their requests; false when none finished.
    bool CollectFinished(std::vector<Request*>& running);
    // What a request asks, as its transfer and every answer to it see it.
    RequestSpec SpecOf(const std::string& url, const Request& request) const;
    void ConfigureTransfer(void* easy, const std::string& url, Request& request);
    Outcome FinishRequest(const std::string& url, Request& request);
    void LearnOpenRangeEnds(const Request& request);
    // False for a time-out; throws for every other failure.
    bool CheckTransferResult(const std::string& url, const Request& request, long status);
    // Points the request's transfer at its downloads; `state`, when given, gets them handed over
    // as they complete.
    void AimTransfer(Request& request, UrlState* state) const;
    // Adds the next bytes of a download, showing them to its arrival callback; a streamed
    // download hands them over instead.
    void AppendBytes(Download& download, const uint8_t* bytes, size_t length);
    // Puts bytes of the file at `offset` into the downloads they belong to.
    void PlaceBytes(Transfer& transfer, uint32_t offset, const uint8_t* bytes, uint32_t length);
    // The bytes of a 206 as they arrive: false stops the transfer.
    bool ReceiveBody(Transfer& transfer, const uint8_t* bytes, size_t length);
    // What a finished answer still has to place, in ascending order: the held bytes, or a
    // streamed answer's asked ranges. Counts the parts the answer brought.
    static std::vector<Part> TakeParts(Answer& answer, size_t& partCount);
    // Appends each part's bytes to its downloads; the first shortfall against the sub-tasks, or empty.
    std::string AssembleParts(const std::string& url, const std::vector<SubTask>& subtasks,
                              const std::vector<Part>& parts);
    // Runs the callbacks of the leading complete downloads of a URL.
    void DeliverCompleted(UrlState& state);
    // After a stop: every complete download not handed over yet, in order, gaps skipped.
    void DeliverCompletedAfterStop(UrlState& state);
    void Deliver(Download& download);
    // After downloads were handed over: the caller's hand-over end callback.
    void EndHandOver();
    int UpdateProgress();

    static size_t HeaderCallback(char* buffer, size_t size, size_t count, void* userdata);
    static size_t WriteCallback(char* buffer, size_t size, size_t count, void* userdata);
    static int XferInfoCallback(void* userdata, int64_t dlTotal, int64_t dlNow, int64_t ulTotal, int64_t ulNow);
    // Reports progress from inside a transfer, a few times a second; false once it must stop.
    static bool ReportFromTransfer(Transfer& transfer);
    // At the end of each answer's headers: false stops the transfer (the answer is of no use).
    static bool JudgeHeaders(Transfer& transfer);
    static void KeepStreamedBytes(Transfer& transfer, const uint8_t* bytes, size_t length);
    // True when every download the transfer serves is streamed: a streamed answer's bytes then
    // go to them as they arrive rather than being kept until the answer ends.
    bool ServesOnlyStreamed(const Transfer& transfer) const;

    ServerRegistry& _servers;
    std::vector<Download> _downloads;
    std::map<std::string, UrlState> _urlStates;
    std::vector<Transfer*> _inFlight;
    double _doneWeight = 0.0;
    uint64_t _totalProgressWeight = 0;                            // of every download enqueued
    std::chrono::steady_clock::time_point _lastProgressReport{};  // reported from inside a transfer
    uint64_t _totalBytesDownloaded = 0;
    std::unique_ptr<void, CurlMultiDeleter> _multiHandle;
    std::vector<std::unique_ptr<void, CurlHandleDeleter>> _easyHandles;
    bool _interrupted = false;
    // The progress callback asked for the stop (not a failure of the caller's own).
    bool _stopAsked = false;
    std::set<std::string> _redirectsLogged;
    int _requestCounter = 0;
    // Thrown by the progress callback inside a transfer; rethrown once the HTTP library returns.
    std::exception_ptr _callbackException;
    // A callback of the caller threw: the error is the caller's, not the URL's.
    bool _callerFailed = false;
    // Downloads were handed over since the hand-over end callback last ran.
    bool _handedOver = false;
    // The HTTP library's code and the status of the last transfer judged, for UrlFailed.
    int _lastCurlCode = 0;
    long _lastStatus = 0;
    // Best average speed of the requests that succeeded: what "far below" is measured against.
    double _bestBytesPerSecond = 0.0;
};

}  // namespace Ferry
