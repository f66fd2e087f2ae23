#include "ferry/http/DownloaderInternal.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>

#include "ferry/base/CryptoLibrary.h"
#include "ferry/base/Logging.h"
#include "ferry/base/StdString.h"
#include "ferry/http/RequestPlan.h"

namespace Ferry {

// Columns are bytes, segments, low-speed seconds and connect seconds. The last two rows ask for
// the same 4096 bytes in one range and differ only in patience: 60 seconds in place of 10 and 30.
const SpeedProfile SPEED_PROFILES[SPEED_PROFILES_NUM] = {
    {10485760, 20, 10, 10}, {524288, 1, 10, 10}, {32768, 1, 10, 30}, {4096, 1, 10, 30}, {4096, 1, 60, 60},
};

namespace {

// Stands in for the unknown size of an open range. Using OPEN_RANGE_END minus the start would give
// it a weight near 4 GiB and flatten every other download's share of the progress.
constexpr uint64_t OPEN_RANGE_PROGRESS_WEIGHT = 1048576;
constexpr size_t MAX_PROGRESS_MESSAGE = 255;

// libcurl wants its global set-up before the first handle; done once, never undone. It sets
// OpenSSL up too when its TLS is OpenSSL's, and only the first set-up of that counts.
void EnsureCurlInitialized() {
    InitCryptoLibrary();
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK)
        g_logger->errorf("Failed to initialise the HTTP library: CURL error %d", int(result));
}

// "Downloading \"URL\"...", with the URL's head cut away when the text would be too long:
// the tail names the file.
std::string ProgressMessage(const std::string& url) {
    std::string message = "Downloading \"" + url + "\"...";
    if (message.size() <= MAX_PROGRESS_MESSAGE)
        return message;
    // The frame is 16 + 4 = 20 characters, so the last 235 of the URL are kept and the text is
    // exactly 255 long. The subtraction cannot wrap: this point is reached only with a URL of at
    // least 239 characters.
    const size_t frame = strlen("Downloading \"...") + strlen("\"...");
    return "Downloading \"..." + url.substr(url.size() - (MAX_PROGRESS_MESSAGE - frame)) + "\"...";
}

}  // namespace

void DownloadEngine::CurlHandleDeleter::operator()(void* handle) const {
    curl_easy_cleanup(handle);
}

void DownloadEngine::CurlMultiDeleter::operator()(void* handle) const {
    curl_multi_cleanup(handle);
}

DownloadEngine::DownloadEngine(ServerRegistry& servers) : _servers(servers) {
    std::copy(std::begin(SPEED_PROFILES), std::end(SPEED_PROFILES), settings.profiles.begin());
    const std::string caFile = servers.CaFile();
    if (!caFile.empty())
        settings.caFile = caFile;
}

DownloadEngine::~DownloadEngine() {
    // Easy handles must leave the multi handle before either is freed.
    _easyHandles.clear();
    _multiHandle.reset();
}

void DownloadEngine::EnqueueDownload(const DownloadSource& source, const Downloader::DataCallback& dataCallback) {
    uint32_t begin = source.byterange.first, end = source.byterange.second;
    // An empty range would make a zero-sized share of the progress and a request for nothing.
    if (end <= begin)
        g_logger->errorf("Empty byte range %u..%u for URL %s", begin, end, source.url.c_str());
    Download download;
    download.src = source;
    download.dataCallback = dataCallback;
    download.progressWeight =
        (end == OPEN_RANGE_END ? OPEN_RANGE_PROGRESS_WEIGHT : uint64_t(end - begin)) + ESTIMATED_DOWNLOAD_OVERHEAD;
    _totalProgressWeight += download.progressWeight;
    _downloads.push_back(std::move(download));
}

void DownloadEngine::DownloadAll() {
    // The per-URL progress lives in _urlStates; a second run would deliver downloads twice.
    FERRY_ASSERT(_urlStates.empty());
    if (settings.progressCallback)
        settings.progressCallback(0.0, "Downloading started");

    EnsureCurlInitialized();
    _multiHandle.reset(curl_multi_init());
    if (!_multiHandle)
        g_logger->errorf("Failed to initialise the HTTP library: CURL error %d", int(CURLE_FAILED_INIT));
    curl_multi_setopt(_multiHandle.get(), CURLMOPT_MAX_HOST_CONNECTIONS, long(MAX_TRANSFERS_PER_SERVER));
    // Over HTTP/2 the requests to one server share one connection, each a stream of its own.
    curl_multi_setopt(_multiHandle.get(), CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));

    for (int i = 0; i < int(_downloads.size()); i++) _urlStates[_downloads[i].src.url].downloadIds.push_back(i);
    for (auto& entry : _urlStates) {
        std::vector<int>& ids = entry.second.downloadIds;
        std::stable_sort(ids.begin(), ids.end(), [this](int a, int b) {
            return _downloads[a].src.byterange.first < _downloads[b].src.byterange.first;
        });
    }

    std::deque<std::map<std::string, UrlState>::iterator> order;
    for (auto it = _urlStates.begin(); it != _urlStates.end(); ++it) order.push_back(it);
    while (!order.empty()) {
        auto& entry = *order.front();
        order.pop_front();
        _lastCurlCode = 0;
        _lastStatus = 0;
        try {
            if (!DownloadAllForUrl(entry.first, !order.empty())) {
                order.push_back(_urlStates.find(entry.first));
                continue;
            }
        } catch (const ErrorException& e) {
            _inFlight.clear();  // the failed batch's answers are gone
            // What arrived whole before the stop is not fetched again; a callback that failed
            // is not called again.
            if (!_callerFailed) {
                try {
                    DeliverCompletedAfterStop(entry.second);
                } catch (const ErrorException&) {
                    if (!settings.silentErrors)
                        throw;
                }
            }
            if (settings.silentErrors)
                continue;
            if (e.code == lcUserInterrupt || _callerFailed)
                throw;
            throw UrlFailed(e, entry.first, _lastCurlCode, _lastStatus);
        }
    }

    _easyHandles.clear();
    _multiHandle.reset();
    EndHandOver();
    if (settings.progressCallback)
        settings.progressCallback(1.0, "Downloading finished");
}

DownloadEngine::Cursor DownloadEngine::FirstNeeded(const UrlState& state) const {
    Cursor cursor;
    cursor.position = state.doneCnt;
    while (cursor.position < int(state.downloadIds.size()) && _downloads[state.downloadIds[cursor.position]].complete)
        cursor.position++;
    if (cursor.position < int(state.downloadIds.size())) {
        const Download& download = _downloads[state.downloadIds[cursor.position]];
        cursor.next = download.src.byterange.first + download.Have();
    }
    return cursor;
}

// The sub-tasks of one request from `cursor` on, within the profile's bytes and segments; the
// cursor moves past them. A download too big for one request is split; an open range cannot be
// and is asked whole.
std::vector<SubTask> DownloadEngine::CollectSubTasks(const UrlState& state, Cursor& cursor,
                                                     const SpeedProfile& profile) const {
    std::vector<SubTask> subtasks;
    const int n = int(state.downloadIds.size());
    uint64_t total = 0;
    int segments = 0;
    uint32_t lastEnd = OPEN_RANGE_END;
    while (cursor.position < n) {
        const int idx = state.downloadIds[cursor.position];
        const Download& download = _downloads[idx];
        const uint32_t end = download.src.byterange.second;
        const uint32_t begin = cursor.next;
        if (download.complete || begin >= end) {
            if (++cursor.position < n) {
                const Download& following = _downloads[state.downloadIds[cursor.position]];
                cursor.next = following.src.byterange.first + following.Have();
            }
            continue;
        }
        const uint64_t newTotal = total + uint32_t(end - begin);
        const int newSegments = segments + (begin != lastEnd ? 1 : 0);
        if (newSegments > profile.maxSegments)
            break;
        if (newTotal > profile.maxBytes) {
            if (!subtasks.empty())
                break;
            if (end != OPEN_RANGE_END) {
                subtasks.push_back({idx, {begin, begin + profile.maxBytes}});
                cursor.next = begin + profile.maxBytes;
                break;
            }
        }
        subtasks.push_back({idx, {begin, end}});
        lastEnd = end;
        total = newTotal;
        segments = newSegments;
        if (++cursor.position < n) {
            const Download& following = _downloads[state.downloadIds[cursor.position]];
            cursor.next = following.src.byterange.first + following.Have();
        }
        // Where an open range ends is learned from its answer: nothing can follow it yet.
        if (end == OPEN_RANGE_END)
            break;
    }
    return subtasks;
}

// The requests of the next round for one URL: one multi-range request, several single-range
// requests side by side, or one stream for everything still missing.
std::vector<Request> DownloadEngine::PlanBatch(const std::string& url, const UrlState& state, SpeedProfile profile,
                                               RangeMode mode) {
    if (mode != RangeMode::Multipart)
        profile.maxSegments = 1;
    if (mode == RangeMode::Stream) {
        profile.maxSegments = INT_MAX;
        profile.maxBytes = UINT32_MAX;
    }
    const int count = mode == RangeMode::SingleRange ? MAX_REQUESTS_PER_BATCH : 1;
    const uint64_t batchBytes = 2 * uint64_t(profile.maxBytes);
    std::vector<Request> batch;
    Cursor cursor = FirstNeeded(state);
    bool openRangeAsked = false;
    uint64_t planned = 0;
    for (int k = 0; k < count && !openRangeAsked && planned < batchBytes; k++) {
        Request request;
        request.subtasks = CollectSubTasks(state, cursor, profile);
        if (request.subtasks.empty())
            break;
        request.plan = PlanRequest(request.subtasks, _downloads, settings.openRangeLimit, mode == RangeMode::Stream);
        openRangeAsked = request.plan.openRange;
        for (const ByteRange& range : request.plan.ranges) planned += range.second - range.first;
        request.lowSpeedTime = profile.lowSpeedTime;
        request.connectTimeout = profile.connectTimeout;
        g_logger->debugf("[curl-cmd] %s",
                         CurlCommandLine(url, request.plan.rangeText, profile.lowSpeedTime, profile.connectTimeout,
                                         settings.userAgent, _requestCounter++, settings.caFile)
                             .c_str());
        batch.push_back(std::move(request));
    }
    return batch;
}

bool DownloadEngine::DownloadAllForUrl(const std::string& url, bool mayPostpone) {
    UrlState& state = _urlStates[url];
    const int n = int(state.downloadIds.size());
    // _totalBytesDownloaded when each row last timed out on this URL; -1: never.
    int64_t timeoutMarks[SPEED_PROFILES_NUM];
    std::fill(std::begin(timeoutMarks), std::end(timeoutMarks), -1);

    while (state.doneCnt < n) {
        if (state.speedProfile >= SPEED_PROFILES_NUM)
            g_logger->errorf("Repeated timeout on URL %s", url.c_str());
        const RangeMode mode = ModeFor(url);
        const Cursor before = FirstNeeded(state);
        bool timedOut = false;
        std::string asked;
        // After a time-out, multi-range requests go one at a time, so that each one's success can
        // step the profile back up.
        if (mode == RangeMode::SingleRange || (mode == RangeMode::Multipart && state.speedProfile == 0)) {
            timedOut = RunWindow(url, state, settings.profiles[size_t(state.speedProfile)], mode) == Outcome::TimedOut;
        } else {
            std::vector<Request> batch = PlanBatch(url, state, settings.profiles[size_t(state.speedProfile)], mode);
            RunBatch(url, batch);
            asked = batch.empty() ? "" : batch.front().plan.rangeText;
            for (Request& request : batch) {
                if (FinishRequest(url, request) == Outcome::TimedOut) {
                    timedOut = true;
                    break;  // what came after it is asked again
                }
                DeliverCompleted(state);
                EndHandOver();
            }
        }
        if (timedOut) {
            timeoutMarks[state.speedProfile] = int64_t(_totalBytesDownloaded);
            state.speedProfile++;
            continue;
        }
        if (mayPostpone && !state.postponed && mode == RangeMode::Multipart && ModeFor(url) == RangeMode::SingleRange &&
            _servers.InWholeFileFallback(url) && !_servers.Fetched(url)) {
            state.postponed = true;
            return false;
        }
        const Cursor after = FirstNeeded(state);
        if (state.doneCnt < n && after.position == before.position && after.next == before.next && ModeFor(url) == mode)
            g_logger->errorf("Server answered URL %s without any of the bytes asked (%s)", url.c_str(),
                             asked.substr(0, 100).c_str());
        for (int p = 0; p < state.speedProfile; p++) {
            if (timeoutMarks[p] < 0 ||
                int64_t(_totalBytesDownloaded) - timeoutMarks[p] > int64_t(settings.profiles[size_t(p)].maxBytes)) {
                state.speedProfile = p;
                break;
            }
        }
    }
    return true;
}

void DownloadEngine::DeliverCompleted(UrlState& state) {
    while (state.doneCnt < int(state.downloadIds.size())) {
        Download& download = _downloads[state.downloadIds[state.doneCnt]];
        if (!download.complete)
            break;
        state.doneCnt++;
        Deliver(download);
    }
}

void DownloadEngine::DeliverCompletedAfterStop(UrlState& state) {
    DeliverCompleted(state);
    const int first = state.doneCnt, n = int(state.downloadIds.size());
    state.doneCnt = n;  // none runs twice, even when a callback throws
    for (int k = first; k < n; k++) {
        Download& download = _downloads[state.downloadIds[k]];
        if (download.complete)
            Deliver(download);
    }
    EndHandOver();
}

void DownloadEngine::Deliver(Download& download) {
    if (download.streamed) {
        try {
            download.doneCallback();
        } catch (...) {
            _callerFailed = true;
            throw;
        }
        return;
    }
    std::vector<uint8_t> bytes;
    bytes.swap(download.data);
    try {
        _handedOver = true;
        if (download.bufferCallback)
            download.bufferCallback(std::move(bytes));
        else
            download.dataCallback(bytes.data(), uint32_t(bytes.size()));
    } catch (...) {
        _callerFailed = true;
        throw;
    }
}

void DownloadEngine::EndHandOver() {
    if (!_handedOver)
        return;
    _handedOver = false;
    if (!settings.handOverEnd)
        return;
    try {
        settings.handOverEnd();
    } catch (...) {
        _callerFailed = true;
        throw;
    }
}

int DownloadEngine::UpdateProgress() {
    double value = _doneWeight;
    std::string message = "Downloading...";
    for (const Transfer* transfer : _inFlight) value += transfer->answer.progressRatio * transfer->spec.weight;
    if (!_inFlight.empty())
        message = ProgressMessage(_inFlight.front()->spec.url);
    // A request that made its server downgrade counted its share, and the rest is asked again.
    value = std::min(value, 1.0);
    if (settings.progressCallback)
        return settings.progressCallback(value, message.c_str());
    return 0;
}

Downloader::Downloader(ServerRegistry& servers) : _engine(std::make_unique<DownloadEngine>(servers)) {}

Downloader::~Downloader() = default;

void Downloader::EnqueueDownload(const DownloadSource& source, const DataCallback& dataCallback) {
    _engine->EnqueueDownload(source, dataCallback);
}

void Downloader::EnqueueBufferDownload(const DownloadSource& source, const BufferCallback& bufferCallback,
                                       const ArrivalCallback& arrivalCallback) {
    _engine->EnqueueDownload(source, DataCallback());
    _engine->LastDownload().bufferCallback = bufferCallback;
    _engine->LastDownload().arrivalCallback = arrivalCallback;
}

void Downloader::EnqueueStreamedDownload(const DownloadSource& source, const DataCallback& pieceCallback,
                                         const std::function<void()>& doneCallback) {
    _engine->EnqueueDownload(source, pieceCallback);
    _engine->LastDownload().streamed = true;
    _engine->LastDownload().doneCallback = doneCallback;
}

void Downloader::ReserveDownloads(size_t count) {
    _engine->ReserveDownloads(count);
}

void Downloader::SetProgressCallback(const ProgressCallback& callback) {
    _engine->settings.progressCallback = callback;
}

void Downloader::SetHandOverEndCallback(const std::function<void()>& callback) {
    _engine->settings.handOverEnd = callback;
}

void Downloader::SetErrorMode(bool silent) {
    _engine->settings.silentErrors = silent;
}

void Downloader::SetUserAgent(const char* userAgent) {
    if (userAgent)
        _engine->settings.userAgent = userAgent;
    else
        _engine->settings.userAgent.reset();
}

void Downloader::SetMultipartBlocked(bool blocked) {
    _engine->settings.blockMultipart = blocked;
}

void Downloader::SetOpenRangeLimit(uint64_t bytes) {
    _engine->settings.openRangeLimit = bytes;
}

void Downloader::SetCaFile(const std::string& path) {
    if (path.empty())
        _engine->settings.caFile.reset();
    else
        _engine->settings.caFile = path;
}

void Downloader::SetSlowRequestPolicy(const SlowRequestPolicy& policy) {
    _engine->settings.slowPolicy = policy;
}

void Downloader::DownloadAll() {
    for (int row = 0; row < SPEED_PROFILES_NUM; row++) _engine->settings.profiles[size_t(row)] = GetSpeedProfile(row);
    _engine->DownloadAll();
}

uint64_t Downloader::TotalBytesDownloaded() const {
    return _engine->TotalBytesDownloaded();
}

int Downloader::RequestsSent() const {
    return _engine->RequestsSent();
}

SpeedProfile Downloader::GetSpeedProfile(int row) const {
    // No bounds check: `row` must be 0 to 4.
    return SPEED_PROFILES[row];
}

bool UrlFailed::Transient() const {
    switch (curlCode) {
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    case CURLE_OK:
    case CURLE_WRITE_ERROR:  // an error page is refused in the write callback
        return (httpStatus >= 500 && httpStatus < 600) || httpStatus == 408 || httpStatus == 429;
    default:
        // A time-out among them: one reaches here only once every row of the speed schedule
        // timed out on the URL, each asking again more carefully.
        return false;
    }
}

const char* CheckHttpPrefix(const std::string& line, const std::string& prefix) {
    // The result points into `line`, so it must not outlive it, and a temporary string would leave
    // it dangling. A line equal to the prefix gives an empty string, not null.
    return stdext::istarts_with(line, prefix) ? line.c_str() + prefix.size() : nullptr;
}

}  // namespace Ferry
