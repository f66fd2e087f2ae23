#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <string_view>
#include <type_traits>

#include "ferry/base/Logging.h"
#include "ferry/base/ParseNumber.h"
#include "ferry/http/Downloader.h"
#include "ferry/http/Multipart.h"
#include "ferry/http/RequestPlan.h"

namespace Ferry {

static_assert(std::is_same<curl_off_t, int64_t>::value, "the transfer-progress callback is declared with int64_t");
static_assert(sizeof(Downloader::CurlResponse::errorText) >= CURL_ERROR_SIZE, "libcurl's error buffer size");

namespace {

// Allowance over the requested bytes for what a correct answer may add: each part's delimiter
// and headers (about a hundred bytes) and the small gaps that servers merge into one part.
constexpr uint64_t FRAMING_ALLOWANCE_PER_RANGE = 4096;
constexpr uint64_t FRAMING_ALLOWANCE = 65536;
constexpr size_t MAX_BOUNDARY_LENGTH = 127;
constexpr std::chrono::milliseconds PROGRESS_REPORT_INTERVAL{40};
// Reads of this size cost far fewer calls per byte than the default 16 KiB; a stop is still heard
// within one, since the write callback reports progress too.
constexpr size_t RECEIVE_BUFFER_SIZE = 256u << 10;

__extension__ typedef __int128 Int128;

// w * numerator / size, exact: the product of two 32-bit-sized values can overflow 64 bits.
int64_t ScaledWeight(uint64_t weight, uint32_t numerator, uint32_t size) {
    return int64_t(Int128(weight) * numerator / size);
}

std::string Trimmed(const char* text) {
    std::string value = text;
    const size_t begin = value.find_first_not_of(" \t");
    const size_t end = value.find_last_not_of(" \t\r\n");
    return begin == std::string::npos ? "" : value.substr(begin, end - begin + 1);
}

// "URL -> LOCATION -> ..." for an error about redirects.
std::string RedirectChain(const std::string& url, const std::vector<std::string>& locations) {
    std::string chain = url;
    for (const std::string& location : locations) chain += " -> " + location;
    return chain;
}

// The Range header as an error shows it: a long one is cut, with the number of its ranges.
std::string ShownRanges(const RequestPlan& plan) {
    constexpr size_t SHOWN = 100;
    if (plan.rangeText.size() <= SHOWN)
        return "bytes=" + plan.rangeText;
    return "bytes=" + plan.rangeText.substr(0, SHOWN) + "... (" + std::to_string(plan.ranges.size()) + " ranges)";
}

bool HasRepeats(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return std::adjacent_find(items.begin(), items.end()) != items.end();
}

}  // namespace

// Sub-tasks come in ascending order of begin, except that the rest of a split download leads
// the list and may begin after the downloads that follow it; merging in list order would
// swallow those.
std::vector<ByteRange> MergeRanges(const std::vector<Downloader::SubTask>& subtasks) {
    std::vector<ByteRange> sorted;
    for (const Downloader::SubTask& task : subtasks) sorted.push_back(task.byterange);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
    std::vector<ByteRange> ranges;
    for (const ByteRange& range : sorted) {
        if (!ranges.empty() && ranges.back().second >= range.first)
            ranges.back().second = std::max(ranges.back().second, range.second);
        else
            ranges.push_back(range);
    }
    return ranges;
}

std::string RangeText(const std::vector<ByteRange>& ranges) {
    std::string text;
    for (const ByteRange& range : ranges) {
        if (!text.empty())
            text += ",";
        text += std::to_string(range.first) + "-";
        if (range.second != OPEN_RANGE_END)
            text += std::to_string(range.second - 1);
    }
    return text;
}

RequestPlan PlanRequest(const std::vector<Downloader::SubTask>& subtasks,
                        const std::vector<Downloader::Download>& downloads, uint64_t openRangeLimit, bool stream) {
    RequestPlan plan;
    plan.ranges = MergeRanges(subtasks);
    plan.stream = stream;
    plan.rangeText =
        stream && !plan.ranges.empty() ? std::to_string(plan.ranges.front().first) + "-" : RangeText(plan.ranges);
    for (const Downloader::SubTask& task : subtasks) {
        const Downloader::Download& download = downloads[size_t(task.downloadIdx)];
        const uint32_t begin = download.src.byterange.first, end = download.src.byterange.second;
        const uint32_t size = end - begin;
        plan.weightedSize += ScaledWeight(download.progressWeight, std::min(task.byterange.second, end) - begin, size) -
                             ScaledWeight(download.progressWeight, task.byterange.first - begin, size);
    }
    plan.maxBodySize = FRAMING_ALLOWANCE + FRAMING_ALLOWANCE_PER_RANGE * plan.ranges.size();
    for (const ByteRange& range : plan.ranges) {
        plan.openRange = plan.openRange || range.second == OPEN_RANGE_END;
        plan.maxBodySize += range.second == OPEN_RANGE_END ? openRangeLimit : uint64_t(range.second - range.first);
    }
    // A stream also brings the bytes between the ranges, and a 200 those before them.
    if (stream && !plan.ranges.empty())
        plan.maxBodySize = FRAMING_ALLOWANCE + (plan.openRange ? openRangeLimit : uint64_t(plan.ranges.back().second));
    return plan;
}

std::string CurlCommandLine(const std::string& url, const std::string& rangeText, int lowSpeedTime, int connectTimeout,
                            const std::optional<std::string>& userAgent, int requestNumber) {
    std::string command = "curl " + url + " -r " + rangeText + " -Y " + std::to_string(LOW_SPEED_LIMIT) + " -y " +
                          std::to_string(lowSpeedTime) + " --connect-timeout " + std::to_string(connectTimeout);
    if (userAgent)
        command += " -A \"" + *userAgent + "\"";
    return command + " -o out" + std::to_string(requestNumber) + ".bin";
}

void Downloader::ConfigureTransfer(void* easy, const std::string& url, Request& request) {
    request.response.reset(new CurlResponse());
    CurlResponse& response = *request.response;
    response.owner = this;
    response.url = url;
    response.asked = request.plan.ranges;
    response.streamRequest = request.plan.stream;
    response.requestWeight = double(request.plan.weightedSize) / double(_totalProgressWeight);
    response.maxDataSize = request.plan.maxBodySize;
    AimResponse(request, &_urlStates[url]);
    for (const ByteRange& range : request.plan.ranges)
        if (range.second != OPEN_RANGE_END && !request.plan.stream)
            response.expectedBytes += range.second - range.first;
    response.started = response.lastByteAt = std::chrono::steady_clock::now();

    CURL* curl = easy;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RANGE, request.plan.rangeText.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Downloader::WriteCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Downloader::HeaderCallback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Downloader::XferInfoCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &response);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, long(RECEIVE_BUFFER_SIZE));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, response.errorText);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, long(LOW_SPEED_LIMIT));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(request.lowSpeedTime));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(request.connectTimeout));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, _userAgent ? _userAgent->c_str() : nullptr);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, long(MAX_REDIRECTS));
    // A redirect never leaves https; certificates are always verified.
    const bool https = url.compare(0, 8, "https://") == 0;
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (_caFile)
        curl_easy_setopt(curl, CURLOPT_CAINFO, _caFile->c_str());
}

// Runs the batch's transfers side by side until every one has ended.
void Downloader::RunBatch(const std::string& url, std::vector<Request>& batch) {
    CURLM* multi = _multiHandle.get();
    while (_easyHandles.size() < batch.size()) {
        _easyHandles.emplace_back(curl_easy_init());
        if (!_easyHandles.back())
            g_logger->errorf("Failed to initialise the HTTP library: CURL error %d", int(CURLE_FAILED_INIT));
    }
    _inFlight.clear();
    for (size_t k = 0; k < batch.size(); k++) {
        ConfigureTransfer(_easyHandles[k].get(), url, batch[k]);
        _inFlight.push_back(batch[k].response.get());
    }
    UpdateProgress();

    _callbackException = nullptr;
    _interrupted = false;
    _stopAsked = false;
    for (size_t k = 0; k < batch.size(); k++) curl_multi_add_handle(multi, _easyHandles[k].get());
    int running = 1;
    CURLMcode code = CURLM_OK;
    while (code == CURLM_OK) {
        code = curl_multi_perform(multi, &running);
        if (code != CURLM_OK || running == 0)
            break;
        code = curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        for (size_t k = 0; k < batch.size(); k++)
            if (_easyHandles[k].get() == message->easy_handle) {
                batch[k].response->result = int(message->data.result);
                long status = 0;
                if (curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
                    batch[k].response->status = status;
                const char* effective = nullptr;
                if (curl_easy_getinfo(message->easy_handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
                    effective)
                    batch[k].response->effectiveUrl = effective;
            }
    }
    for (size_t k = 0; k < batch.size(); k++) curl_multi_remove_handle(multi, _easyHandles[k].get());
    if (code != CURLM_OK)
        g_logger->errorf("HTTP library failure %d (%s) on URL %s", int(code), curl_multi_strerror(code), url.c_str());
    if (_callbackException) {
        _inFlight.clear();
        std::rethrow_exception(std::exchange(_callbackException, nullptr));
    }
}

bool Downloader::CollectFinished(std::vector<Request*>& running) {
    bool any = false;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(_multiHandle.get(), &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        for (size_t k = 0; k < running.size(); k++) {
            Request& request = *running[k];
            if (request.easy != message->easy_handle)
                continue;
            CurlResponse& response = *request.response;
            response.result = int(message->data.result);
            long status = 0;
            if (curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
                response.status = status;
            const char* effective = nullptr;
            if (curl_easy_getinfo(message->easy_handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
                response.effectiveUrl = effective;
            curl_multi_remove_handle(_multiHandle.get(), message->easy_handle);
            request.finished = true;
            running.erase(running.begin() + long(k));
            any = true;
            break;
        }
    }
    return any;
}

Downloader::Outcome Downloader::RunWindow(const std::string& url, UrlState& state, SpeedProfile profile,
                                          RangeMode mode) {
    const size_t depth = mode == RangeMode::SingleRange ? MAX_REQUESTS_PER_BATCH : MULTIPART_REQUESTS_IN_FLIGHT;
    if (mode == RangeMode::SingleRange)
        profile.maxSegments = 1;
    CURLM* multi = _multiHandle.get();
    std::deque<Request> window;
    std::vector<Request*> running;
    std::vector<void*> idle;
    for (const auto& handle : _easyHandles) idle.push_back(handle.get());
    // Whatever ends this window, no transfer may stay attached to answers that are gone.
    struct Detach {
        CURLM* multi;
        std::vector<Request*>& running;
        std::vector<CurlResponse*>& inFlight;
        ~Detach() {
            for (Request* request : running) curl_multi_remove_handle(multi, request->easy);
            inFlight.clear();
        }
    } detach{multi, running, _inFlight};

    Cursor cursor = FirstNeeded(state);
    _callbackException = nullptr;
    _interrupted = false;
    _stopAsked = false;
    auto fill = [&]() {
        while (window.size() < depth) {
            Request request;
            request.subtasks = CollectSubTasks(state, cursor, profile);
            if (request.subtasks.empty())
                return;
            request.plan = PlanRequest(request.subtasks, _downloads, _openRangeLimit);
            request.lowSpeedTime = profile.lowSpeedTime;
            request.connectTimeout = profile.connectTimeout;
            g_logger->debugf("[curl-cmd] %s", CurlCommandLine(url, request.plan.rangeText, profile.lowSpeedTime,
                                                              profile.connectTimeout, _userAgent, _requestCounter++)
                                                  .c_str());
            if (idle.empty()) {
                _easyHandles.emplace_back(curl_easy_init());
                if (!_easyHandles.back())
                    g_logger->errorf("Failed to initialise the HTTP library: CURL error %d", int(CURLE_FAILED_INIT));
                idle.push_back(_easyHandles.back().get());
            }
            request.easy = idle.back();
            idle.pop_back();
            window.push_back(std::move(request));
            Request& started = window.back();
            ConfigureTransfer(started.easy, url, started);
            _inFlight.push_back(started.response.get());
            curl_multi_add_handle(multi, started.easy);
            running.push_back(&started);
            // An open range's end is learned from its answer: nothing is planned past it yet.
            if (started.plan.openRange)
                return;
        }
    };

    fill();
    UpdateProgress();
    while (!window.empty()) {
        int active = 0;
        CURLMcode code = curl_multi_perform(multi, &active);
        if (code != CURLM_OK)
            g_logger->errorf("HTTP library failure %d (%s) on URL %s", int(code), curl_multi_strerror(code),
                             url.c_str());
        if (_callbackException)
            std::rethrow_exception(std::exchange(_callbackException, nullptr));
        if (!CollectFinished(running) && !window.front().finished) {
            code = curl_multi_poll(multi, nullptr, 0, 100, nullptr);
            if (code != CURLM_OK)
                g_logger->errorf("HTTP library failure %d (%s) on URL %s", int(code), curl_multi_strerror(code),
                                 url.c_str());
            continue;
        }
        while (!window.empty() && window.front().finished) {
            const Outcome outcome = FinishRequest(url, window.front());
            if (outcome != Outcome::Done)
                return outcome;  // the rest is asked again, the new way or more carefully
            DeliverCompleted(state);
            idle.push_back(window.front().easy);
            window.pop_front();
        }
        if (ServerRangeMode(url) == RangeMode::Stream)
            return Outcome::Downgraded;
        fill();
    }
    return Outcome::Done;
}

Downloader::Outcome Downloader::FinishRequest(const std::string& url, Request& request) {
    CurlResponse& response = *request.response;
    LearnOpenRangeEnds(request);
    const long status = response.status;
    if (response.complete && response.result == CURLE_WRITE_ERROR)
        response.result = CURLE_OK;  // stopped on purpose once the last byte needed had arrived
    if (!response.multipartProblem.empty() && response.result == CURLE_WRITE_ERROR)
        response.result = CURLE_OK;  // stopped at the first byte that could not be split

    if (response.downgradeTo) {
        _inFlight.erase(std::remove(_inFlight.begin(), _inFlight.end(), &response), _inFlight.end());
        _totalBytesDownloaded += response.bytesDownloaded;
        DowngradeServer(url, *response.downgradeTo, response.behaviour);
        return Outcome::Downgraded;
    }
    if (!CheckTransferResult(url, request, status)) {
        _inFlight.erase(std::remove(_inFlight.begin(), _inFlight.end(), &response), _inFlight.end());
        return Outcome::TimedOut;
    }
    // Trust was decided by the URL asked; the log still tells where the bytes came from.
    if (!response.effectiveUrl.empty() && response.effectiveUrl != url && _redirectsLogged.insert(url).second)
        g_logger->infof("URL %s redirected to %s", url.c_str(), response.effectiveUrl.c_str());
    response.progressRatio = 1.0;
    UpdateProgress();
    _inFlight.erase(std::remove(_inFlight.begin(), _inFlight.end(), &response), _inFlight.end());
    _totalBytesDownloaded += response.bytesDownloaded;
    _doneWeight += response.requestWeight;
    const double seconds = std::chrono::duration<double>(response.lastByteAt - response.started).count();
    if (seconds > 0.0 && response.bytesDownloaded > 0)
        _bestBytesPerSecond = std::max(_bestBytesPerSecond, double(response.bytesDownloaded) / seconds);

    const bool multiRange = request.plan.ranges.size() > 1 && !request.plan.stream;
    const std::string& problem = response.multipartProblem;
    size_t partCount = 0;
    std::vector<CurlResponse> parts = TakeParts(response, partCount);
    if (!problem.empty()) {
        const std::string what =
            formatMessage("sent a multipart answer to %zu ranges that cannot be split (boundary \"%s\"): %s",
                          request.plan.ranges.size(), response.boundary.substr(4).c_str(), problem.c_str());
        if (multiRange) {
            DowngradeServer(url, RangeMode::SingleRange, what);
            return Outcome::Downgraded;
        }
        g_logger->errorf("%s (boundary \"%s\" on URL %s)", problem.c_str(), response.boundary.substr(4).c_str(),
                         url.c_str());
    }
    const std::string shortfall = AssembleParts(url, request.subtasks, parts);
    if (!shortfall.empty()) {
        if (multiRange) {
            DowngradeServer(url, RangeMode::SingleRange,
                            formatMessage("answered %zu ranges with %zu parts (%s)", request.plan.ranges.size(),
                                          partCount, shortfall.c_str()));
            return Outcome::Downgraded;
        }
        g_logger->errorf("%s", shortfall.c_str());
    }
    if (response.streaming && response.bytesThrownAway > 0)
        g_logger->warningf("URL %s ignores Range: %llu bytes of it were received and thrown away", url.c_str(),
                           (unsigned long long)response.bytesThrownAway);
    return Outcome::Done;
}

// A download of the whole file learns its end from the answer: its Content-Range, or where a
// whole-file answer ended.
void Downloader::LearnOpenRangeEnds(const Request& request) {
    CurlResponse& response = *request.response;
    if (response.streaming && response.totalSize == OPEN_RANGE_END && response.result == CURLE_OK &&
        response.streamOffset <= OPEN_RANGE_END)
        response.totalSize = uint32_t(response.streamOffset);
    if (response.totalSize == OPEN_RANGE_END)
        return;
    for (const SubTask& task : request.subtasks) {
        Download& download = _downloads[size_t(task.downloadIdx)];
        if (download.src.byterange.second == OPEN_RANGE_END && response.totalSize > download.src.byterange.first)
            download.src.byterange.second = response.totalSize;
    }
}

bool Downloader::CheckTransferResult(const std::string& url, const Request& request, long status) {
    const CurlResponse& response = *request.response;
    const int result = response.result;
    if (result != CURLE_OK || (status != 200 && status != 206))
        g_logger->debugf("[curl-res] ret:%d http:%d", result, int(status));
    if (result == CURLE_ABORTED_BY_CALLBACK && !response.abandoned.empty())
        g_logger->errorf(lcRequestTimeout, "%s", response.abandoned.c_str());
    // A stop heard in the write callback ends the transfer as a write error.
    if (result == CURLE_ABORTED_BY_CALLBACK || (result == CURLE_WRITE_ERROR && _stopAsked))
        g_logger->errorf(lcUserInterrupt, "Interrupted by user");
    if (result == CURLE_OPERATION_TIMEDOUT) {
        g_logger->warningf(lcRequestTimeout, "Timeout for request with %d segments of total size %lld on URL %s",
                           int(request.subtasks.size()), (long long)request.plan.weightedSize, url.c_str());
        return false;
    }
    if (result == CURLE_TOO_MANY_REDIRECTS) {
        const char* what = HasRepeats(response.locations) ? "Redirect loop" : "Too many redirects";
        g_logger->errorf("%s (more than %d) for URL %s: %s", what, MAX_REDIRECTS, url.c_str(),
                         RedirectChain(url, response.locations).c_str());
    }
    if (result == CURLE_UNSUPPORTED_PROTOCOL && !response.locations.empty())
        g_logger->errorf("Refused redirect from https to plain http for URL %s: %s", url.c_str(),
                         RedirectChain(url, response.locations).c_str());
    if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE)
        g_logger->errorf("Certificate of the server of URL %s not trusted: %s", url.c_str(), response.errorText);
    if (status == 404)
        g_logger->errorf("Not found result for URL %s", url.c_str());
    if (result == CURLE_WRITE_ERROR) {
        if (!response.refusal.empty())
            g_logger->errorf("%s", response.refusal.c_str());
        // An error page names no byte range either; its status says more than that.
        if (status != 0 && status != 200 && status != 206)
            g_logger->errorf("Unexpected HTTP return code %d for URL %s (Range: %s)", int(status), url.c_str(),
                             ShownRanges(request.plan).c_str());
        g_logger->errorf("Response without byteranges for URL %s (HTTP %d to Range: %s)", url.c_str(), int(status),
                         ShownRanges(request.plan).c_str());
    }
    if (result != CURLE_OK)
        g_logger->errorf("Unexpected CURL error %d on URL %s: %s", result, url.c_str(),
                         response.errorText[0] ? response.errorText : curl_easy_strerror(CURLcode(result)));
    if (status != 200 && status != 206) {
        std::string hint;
        if (status == 416)
            hint = formatMessage(", file size %s", response.totalSize == OPEN_RANGE_END
                                                       ? "unknown"
                                                       : std::to_string(response.totalSize).c_str());
        g_logger->errorf("Unexpected HTTP return code %d for URL %s (Range: %s%s)", int(status), url.c_str(),
                         ShownRanges(request.plan).c_str(), hint.c_str());
    }
    return true;
}

std::string Downloader::AssembleParts(const std::string& url, const std::vector<SubTask>& subtasks,
                                      const std::vector<CurlResponse>& parts) {
    std::string shortfall;
    for (const SubTask& task : subtasks) {
        Download& download = _downloads[task.downloadIdx];
        if (download.complete)
            continue;  // completed, and maybe handed over, while the answer arrived
        const uint32_t begin = download.src.byterange.first, end = download.src.byterange.second;
        std::vector<uint8_t>& buffer = download.data;
        if (buffer.empty() && end != OPEN_RANGE_END) {
            // No more than the parts brought: a download split over requests grows request by request.
            uint64_t arrived = 0;
            for (const CurlResponse& part : parts) arrived += part.data.size();
            buffer.reserve(size_t(std::min<uint64_t>(end - begin, arrived)));
        }
        for (const CurlResponse& part : parts) {
            const uint32_t have = begin + uint32_t(buffer.size());
            // A part shorter than its Content-Range claims holds only the bytes it brought.
            const uint32_t partEnd =
                part.onerange.first +
                uint32_t(std::min<uint64_t>(part.data.size(), part.onerange.second - part.onerange.first));
            const uint32_t from = std::max(have, part.onerange.first);
            const uint32_t to = std::min(end, partEnd);
            if (from >= to)
                continue;
            if (from != have) {
                if (shortfall.empty())
                    shortfall = formatMessage("Missing chunk %u..%u (%u bytes) after downloading URL %s", have, from,
                                              from - have, url.c_str());
                break;
            }
            AppendBytes(download, part.data.data() + (from - part.onerange.first), to - from);
        }
        const uint32_t have = begin + uint32_t(buffer.size());
        if (task.byterange.second < end) {
            // Split: the rest comes with a later request, from where these bytes end.
            if (have < task.byterange.second && shortfall.empty())
                shortfall = formatMessage("Missing chunk %u..%u (%u bytes) after downloading URL %s", have,
                                          task.byterange.second, task.byterange.second - have, url.c_str());
            continue;
        }
        if (end != OPEN_RANGE_END && buffer.size() != size_t(end - begin)) {
            if (shortfall.empty())
                shortfall =
                    formatMessage("Missing end chunk %zu..%u (%u bytes) after downloading URL %s", buffer.size(),
                                  end - begin, uint32_t(end - begin - buffer.size()), url.c_str());
            continue;
        }
        download.complete = true;
    }
    return shortfall;
}

size_t Downloader::HeaderCallback(char* buffer, size_t size, size_t count, void* userdata) {
    CurlResponse& response = *static_cast<CurlResponse*>(userdata);
    const size_t length = size * count;
    const std::string line(buffer, length);
    if (CheckHttpPrefix(line, "HTTP/")) {
        // A new answer (after a redirect or an interim 1xx): what the one before said is void.
        CurlResponse fresh;
        fresh.url = response.url;
        fresh.asked = response.asked;
        fresh.streamRequest = response.streamRequest;
        fresh.maxDataSize = response.maxDataSize;
        fresh.requestWeight = response.requestWeight;
        fresh.expectedBytes = response.expectedBytes;
        fresh.started = response.started;
        fresh.lastByteAt = response.lastByteAt;
        fresh.locations = std::move(response.locations);
        fresh.owner = response.owner;
        fresh.destinations = std::move(response.destinations);
        fresh.urlState = response.urlState;
        std::copy(std::begin(response.errorText), std::end(response.errorText), fresh.errorText);
        response = std::move(fresh);
        const size_t space = line.find(' ');
        if (space != std::string::npos) {
            // The HTTP library has checked the three digits; anything else reads as no status.
            const std::string_view rest = std::string_view(line).substr(space + 1);
            long status = 0;
            if (ParseDecimal(rest.substr(0, rest.find_first_not_of("0123456789")), status) == NumberFault::None)
                response.status = status;
        }
    } else if (const char* location = CheckHttpPrefix(line, "Location:")) {
        response.locations.push_back(Trimmed(location));
    } else if (const char* rest = CheckHttpPrefix(line, "Content-Range:")) {
        std::string value = Trimmed(rest);
        if (CheckHttpPrefix(value, "bytes ")) {
            value = Trimmed(value.c_str() + 6);
            if (!ParseContentRangeValue(value.c_str(), response.onerange, response.totalSize))
                ParseUnsatisfiedRangeValue(value.c_str(), response.totalSize);
        }
    } else if (const char* type = CheckHttpPrefix(line, "Content-Type:")) {
        MediaType media;
        if (ParseMediaType(Trimmed(type), media) && media.type == "multipart/byteranges") {
            const std::string& boundary = media.parameters["boundary"];
            if (boundary.size() > MAX_BOUNDARY_LENGTH) {
                response.refusal = formatMessage("Multipart boundary of %zu characters (more than %zu) from URL %s",
                                                 boundary.size(), MAX_BOUNDARY_LENGTH, response.url.c_str());
                return 0;
            }
            if (!boundary.empty())
                response.boundary = "\r\n--" + boundary;
        }
    } else if (const char* value = CheckHttpPrefix(line, "Content-Length:")) {
        // One that is not plain digits, or past 64 bits, leaves the length unknown, as no header does.
        uint64_t declared = 0;
        if (ParseDecimal(Trimmed(value), declared) == NumberFault::None)
            response.contentLength = declared;
    } else if (line == "\r\n" || line == "\n") {
        return JudgeHeaders(response) ? length : 0;
    }
    return length;
}

// Decides at the end of an answer's headers whether its body is worth reading. A 200 carries
// the whole file: useful for a request from byte 0 or a stream; for several ranges it tells
// that the server cannot send parts, for one later range that it ignores Range altogether.
bool Downloader::JudgeHeaders(CurlResponse& response) {
    const long status = response.status;
    if (status >= 300 && status < 400 && !response.locations.empty())
        return true;  // followed by the HTTP library; its body is skipped
    const size_t asked = response.asked.size();
    if (status == 200 && asked > 0) {
        if (asked > 1 && !response.streamRequest) {
            response.downgradeTo = RangeMode::SingleRange;
            response.behaviour = formatMessage("answered %zu ranges with 200 and the whole file", asked);
            return false;
        }
        if (!response.streamRequest && response.asked.front().first > 0) {
            response.downgradeTo = RangeMode::Stream;
            response.behaviour = formatMessage("answered the range %u-%u with 200 and the whole file",
                                               response.asked.front().first, response.asked.front().second - 1);
            return false;
        }
        response.streaming = true;
        response.streamOffset = 0;
        if (response.contentLength != UINT64_MAX && response.contentLength <= OPEN_RANGE_END)
            response.totalSize = uint32_t(response.contentLength);
    } else if (status == 206 && response.streamRequest && response.boundary.empty() &&
               response.onerange.first != response.onerange.second) {
        response.streaming = true;
        response.streamOffset = response.onerange.first;
    } else if (status == 416 && asked > 1 &&
               (response.totalSize == OPEN_RANGE_END || response.asked.back().second <= response.totalSize)) {
        response.downgradeTo = RangeMode::SingleRange;
        response.behaviour = formatMessage("answered %zu ranges inside its file with 416", asked);
        return false;
    }
    if (response.streaming) {
        for (const ByteRange& range : response.asked) {
            CurlResponse part;
            part.onerange = {range.first, range.first};
            response.keptParts.push_back(std::move(part));
        }
    }
    return true;
}

// A streamed body passes by: the bytes of the asked ranges are kept, the others only counted.
void Downloader::KeepStreamedBytes(CurlResponse& response, const uint8_t* bytes, size_t length) {
    const uint64_t from = response.streamOffset, to = from + length;
    uint64_t kept = 0;
    for (size_t k = 0; k < response.asked.size(); k++) {
        const uint64_t begin = std::max<uint64_t>(from, response.asked[k].first);
        const uint64_t end = std::min<uint64_t>(to, response.asked[k].second);
        if (begin >= end)
            continue;
        std::vector<uint8_t>& data = response.keptParts[k].data;
        // Bytes before a range's start cannot be kept: a 206 began later than asked.
        if (response.asked[k].first + data.size() != begin)
            continue;
        data.insert(data.end(), bytes + (begin - from), bytes + (end - from));
        kept += end - begin;
    }
    response.bytesThrownAway += length - kept;
    response.streamOffset = to;
    const uint32_t lastEnd = response.asked.empty() ? 0 : response.asked.back().second;
    if (lastEnd != OPEN_RANGE_END && to >= lastEnd)
        response.complete = true;
}

size_t Downloader::WriteCallback(char* buffer, size_t size, size_t count, void* userdata) {
    CurlResponse& response = *static_cast<CurlResponse*>(userdata);
    const size_t length = size * count;
    // A large read may bring a whole download before the transfer-progress callback runs again:
    // a stop asked meanwhile must keep its bytes from being handed over.
    if (response.owner->_interrupted || !ReportFromTransfer(response))
        return 0;
    if (response.streaming) {
        if (response.streamOffset + length > response.maxDataSize) {
            response.refusal = formatMessage("Response from URL %s exceeds %llu bytes, more than the request can use",
                                             response.url.c_str(), (unsigned long long)response.maxDataSize);
            return 0;
        }
        KeepStreamedBytes(response, reinterpret_cast<const uint8_t*>(buffer), length);
        return response.complete ? 0 : length;
    }
    if (response.onerange.first == response.onerange.second && response.boundary.empty())
        return 0;
    if (response.bodyBytes + length > response.maxDataSize) {
        response.refusal = formatMessage("Response from URL %s exceeds %llu bytes, more than the request can use",
                                         response.url.c_str(), (unsigned long long)response.maxDataSize);
        return 0;
    }
    Downloader* self = response.owner;
    // Exceptions must not cross the HTTP library's C frames: a download handed over may fail.
    try {
        return self->ReceiveBody(response, reinterpret_cast<const uint8_t*>(buffer), length) ? length : 0;
    } catch (...) {
        self->_callbackException = std::current_exception();
        self->_interrupted = true;
        return 0;
    }
}

int Downloader::XferInfoCallback(void* userdata, int64_t dlTotal, int64_t dlNow, int64_t, int64_t) {
    CurlResponse& response = *static_cast<CurlResponse*>(userdata);
    Downloader* self = response.owner;
    if (self->_interrupted || !response.abandoned.empty())
        return 1;
    const auto now = std::chrono::steady_clock::now();
    if (dlNow > 0 && uint64_t(dlNow) != response.bytesDownloaded)
        response.lastByteAt = now;
    RequestPace pace;
    pace.expectedBytes = response.expectedBytes;
    // An open range is judged by what its answer announces, within what the request may bring.
    if (pace.expectedBytes == 0 && dlTotal > 0)
        pace.expectedBytes = std::min<uint64_t>(uint64_t(dlTotal), response.maxDataSize);
    pace.receivedBytes = dlNow > 0 ? uint64_t(dlNow) : 0;
    pace.elapsedSeconds = std::chrono::duration<double>(now - response.started).count();
    pace.bestOtherBytesPerSecond = self->_bestBytesPerSecond;
    const std::string verdict = SlowRequestVerdict(self->_slowPolicy, pace);
    if (!verdict.empty()) {
        response.abandoned =
            formatMessage("Gave up a request for URL %s as too slow: %s", response.url.c_str(), verdict.c_str());
        return 1;
    }
    if (dlTotal <= 0 || dlNow <= 0)
        return 0;
    response.progressRatio = double(dlNow) / double(std::max(dlTotal, dlNow));
    response.bytesDownloaded = uint64_t(dlNow);
    return ReportFromTransfer(response) ? 0 : 1;
}

bool Downloader::ReportFromTransfer(CurlResponse& response) {
    Downloader* self = response.owner;
    // Called for every chunk received: a window redrawn each time would cost more than the
    // receiving. A few reports a second still show the progress and hear Cancel at once.
    const auto now = std::chrono::steady_clock::now();
    if (now - self->_lastProgressReport < PROGRESS_REPORT_INTERVAL)
        return true;
    self->_lastProgressReport = now;
    // Exceptions must not cross the HTTP library's C frames: keep it and stop the transfers.
    try {
        if (self->UpdateProgress() == 0)
            return true;
        self->_stopAsked = true;
    } catch (...) {
        self->_callbackException = std::current_exception();
        self->_callerFailed = true;
    }
    self->_interrupted = true;
    return false;
}

}  // namespace Ferry
