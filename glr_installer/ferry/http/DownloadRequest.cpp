#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <type_traits>

#include "ferry/base/Logging.h"
#include "ferry/base/ParseNumber.h"
#include "ferry/http/DownloaderInternal.h"
#include "ferry/http/Multipart.h"
#include "ferry/http/RequestPlan.h"

namespace Ferry {

static_assert(std::is_same<curl_off_t, int64_t>::value, "the transfer-progress callback is declared with int64_t");
static_assert(sizeof(Transfer::errorText) >= CURL_ERROR_SIZE, "libcurl's error buffer size");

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

// __extension__ keeps pedantic builds from complaining about the non-standard 128-bit type.
__extension__ typedef __int128 Int128;

// w * numerator / size, exact: the product of two 32-bit-sized values can overflow 64 bits.
int64_t ScaledWeight(uint64_t weight, uint32_t numerator, uint32_t size) {
    // Multiplies before dividing, so only the final result is rounded down: weight 10, numerator 1
    // and size 3 give 3. size must not be zero.
    return int64_t(Int128(weight) * numerator / size);
}

// The line ending is stripped at the back because libcurl passes header lines with their \r\n.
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

// The scheme of an absolute URL, in lower case; empty when `url` names none.
std::string SchemeOf(const std::string& url) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || !isalpha(static_cast<unsigned char>(url[0])))
        return "";
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return "";
        scheme += char(tolower(static_cast<unsigned char>(c)));
    }
    return scheme;
}

// Why the last redirect of a chain was not followed: a redirect may lead only to http or https,
// and from https only to https.
std::string RefusedRedirectText(const std::string& url, const std::vector<std::string>& locations) {
    const std::string& target = locations.back();
    // A relative hop keeps the scheme of the hop before it.
    std::string from = SchemeOf(url);
    for (size_t i = 0; i + 1 < locations.size(); i++)
        if (!SchemeOf(locations[i]).empty())
            from = SchemeOf(locations[i]);
    const std::string to = SchemeOf(target);
    const std::string chain = RedirectChain(url, locations);
    if (from == "https" && to == "http")
        return formatMessage("Refused redirect from https to plain http for URL %s: %s", url.c_str(), chain.c_str());
    return formatMessage("Refused redirect to %s URL %s for URL %s: %s",
                         to.empty() ? "an unknown kind of" : ("a " + to).c_str(), target.c_str(), url.c_str(),
                         chain.c_str());
}

// The Range header as an error shows it: a long one is cut, with the number of its ranges.
std::string ShownRanges(const RequestPlan& plan) {
    constexpr size_t SHOWN = 100;
    if (plan.rangeText.size() <= SHOWN)
        return "bytes=" + plan.rangeText;
    return "bytes=" + plan.rangeText.substr(0, SHOWN) + "... (" + std::to_string(plan.ranges.size()) + " ranges)";
}

// "without the range 9462574-9495279" (as the Range header wrote it) for the asked ranges whose
// sub-tasks did not all get their bytes; a few are named, the rest counted.
std::string UncoveredText(const std::vector<ByteRange>& asked, const std::vector<SubTask>& subtasks,
                          const std::vector<Download>& downloads) {
    constexpr size_t NAMED = 3;
    std::vector<std::string> missing;
    for (const ByteRange& range : asked) {
        bool whole = true;
        for (const SubTask& task : subtasks) {
            if (task.byterange.first >= range.second || task.byterange.second <= range.first)
                continue;
            const Download& download = downloads[size_t(task.downloadIdx)];
            const uint32_t reached = download.src.byterange.first + download.Have();
            whole = whole && (download.complete || reached >= task.byterange.second);
        }
        if (!whole)
            missing.push_back(std::to_string(range.first) + "-" + std::to_string(range.second - 1));
    }
    if (missing.empty())
        return "with parts that do not match the ranges";
    std::string text = missing.size() == 1 ? "without the range " : "without the ranges ";
    for (size_t k = 0; k < missing.size() && k < NAMED; k++) text += (k ? ", " : "") + missing[k];
    if (missing.size() > NAMED)
        text += formatMessage(" and %zu more", missing.size() - NAMED);
    return text;
}

// Takes a copy because it sorts: the caller still needs the locations in the order they came, for
// RedirectChain.
bool HasRepeats(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return std::adjacent_find(items.begin(), items.end()) != items.end();
}

}  // namespace

// Sub-tasks come in ascending order of begin, except that the rest of a split download leads
// the list and may begin after the downloads that follow it; merging in list order would
// swallow those.
std::vector<ByteRange> MergeRanges(const std::vector<SubTask>& subtasks) {
    std::vector<ByteRange> sorted;
    for (const SubTask& task : subtasks) sorted.push_back(task.byterange);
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

// Ends are exclusive here but inclusive in the header: {0, 100} and {200, OPEN_RANGE_END} give
// "0-99,200-". A range must not be empty, as {5, 5} would come out reversed, as "5-4".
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

RequestPlan PlanRequest(const std::vector<SubTask>& subtasks, const std::vector<Download>& downloads,
                        uint64_t openRangeLimit, bool stream) {
    RequestPlan plan;
    plan.ranges = MergeRanges(subtasks);
    plan.stream = stream;
    plan.rangeText =
        stream && !plan.ranges.empty() ? std::to_string(plan.ranges.front().first) + "-" : RangeText(plan.ranges);
    for (const SubTask& task : subtasks) {
        const Download& download = downloads[size_t(task.downloadIdx)];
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
    // One open range is a whole file, or its end, as a single answer without framing: the limit
    // is the most it may bring, and what the time budget is reckoned from.
    if (plan.ranges.size() == 1 && plan.openRange)
        plan.maxBodySize = openRangeLimit;
    return plan;
}

namespace {

// A word the shell reads as it is: single-quoted unless it holds only characters that need none.
std::string ShellWord(const std::string& text) {
    const bool plain = !text.empty() && text.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789_@%+=:,./-") == std::string::npos;
    if (plain)
        return text;
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The proxy that the HTTP library takes from the environment for `url`, written out, so that the
// command runs as shown also where the environment differs.
std::string ProxyArguments(const std::string& url) {
    const bool https = SchemeOf(url) == "https";
    std::string args;
    for (const char* name :
         {https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : "", "all_proxy", "ALL_PROXY"}) {
        const char* value = *name ? getenv(name) : nullptr;
        if (value && *value) {
            args += " --proxy " + ShellWord(value);
            break;
        }
    }
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* value = getenv(name);
        if (value && *value) {
            args += " --noproxy " + ShellWord(value);
            break;
        }
    }
    return args;
}

}  // namespace

std::string CurlCommandLine(const std::string& url, const std::string& rangeText, int lowSpeedTime, int connectTimeout,
                            const std::optional<std::string>& userAgent, int requestNumber,
                            const std::optional<std::string>& caFile) {
    std::string command = "curl " + ShellWord(url) + " -r " + rangeText + " -Y " + std::to_string(LOW_SPEED_LIMIT) +
                          " -y " + std::to_string(lowSpeedTime) + " --connect-timeout " +
                          std::to_string(connectTimeout);
    if (userAgent)
        command += " -A " + ShellWord(*userAgent);
    command += " -o out" + std::to_string(requestNumber) + ".bin";
    // As the downloader follows redirects (http and https only, from https only to https).
    command += " -L --max-redirs " + std::to_string(MAX_REDIRECTS) + " --proto =http,https";
    if (SchemeOf(url) == "https")
        command += " --proto-redir =https";
    if (caFile)
        command += " --cacert " + ShellWord(*caFile);
    return command + ProxyArguments(url);
}

RangeMode DownloadEngine::ModeFor(const std::string& url) const {
    const RangeMode mode = _servers.ModeOf(url);
    return settings.blockMultipart ? std::max(RangeMode::SingleRange, mode) : mode;
}

RequestSpec DownloadEngine::SpecOf(const std::string& url, const Request& request) const {
    RequestSpec spec;
    spec.url = url;
    spec.ranges = request.plan.ranges;
    spec.stream = request.plan.stream;
    spec.weight = double(request.plan.weightedSize) / double(_totalProgressWeight);
    spec.maxBodySize = request.plan.maxBodySize;
    for (const ByteRange& range : request.plan.ranges)
        if (range.second != OPEN_RANGE_END && !request.plan.stream)
            spec.expectedBytes += range.second - range.first;
    return spec;
}

void DownloadEngine::ConfigureTransfer(void* easy, const std::string& url, Request& request) {
    request.transfer = std::make_unique<Transfer>();
    Transfer& transfer = *request.transfer;
    transfer.owner = this;
    transfer.spec = SpecOf(url, request);
    AimTransfer(request, &_urlStates[url]);
    transfer.started = transfer.lastByteAt = std::chrono::steady_clock::now();

    // A redirect walked once is not walked again: the request starts where it ended, with the
    // hops it took counted against the limit and shown in any error about the chain.
    const ServerRegistry::Redirect known = _servers.RedirectOf(url);
    transfer.startUrl = known.finalUrl.empty() ? url : known.finalUrl;
    transfer.locations = known.locations;

    CURL* curl = easy;
    curl_easy_setopt(curl, CURLOPT_URL, transfer.startUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_RANGE, request.plan.rangeText.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DownloadEngine::WriteCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &DownloadEngine::HeaderCallback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    // A proxy's answer to CONNECT ("200 Connection established") would read as the server's 200
    // to a multi-range request; only what comes through the tunnel is the server's.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &DownloadEngine::XferInfoCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, long(RECEIVE_BUFFER_SIZE));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.errorText);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, long(LOW_SPEED_LIMIT));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(request.lowSpeedTime));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(request.connectTimeout));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, settings.userAgent ? settings.userAgent->c_str() : nullptr);
    // HTTP/2 where the server offers it in the TLS handshake (plain http stays HTTP/1.1). To a
    // server known to answer so, a request joins its connection rather than open another; to
    // any other, waiting for that would queue requests behind one another on HTTP/1.1.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(curl, CURLOPT_PIPEWAIT, _servers.Multiplexed(transfer.startUrl) ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, long(MAX_REDIRECTS) - long(known.locations.size()));
    // A redirect never leaves https; certificates are always verified.
    const bool https = transfer.startUrl.compare(0, 8, "https://") == 0;
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings.caFile)
        curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile->c_str());
}

// Runs the batch's transfers side by side until every one has ended.
void DownloadEngine::RunBatch(const std::string& url, std::vector<Request>& batch) {
    CURLM* multi = _multiHandle.get();
    while (_easyHandles.size() < batch.size()) {
        _easyHandles.emplace_back(curl_easy_init());
        if (!_easyHandles.back())
            g_logger->errorf("Failed to initialise the HTTP library: CURL error %d", int(CURLE_FAILED_INIT));
    }
    _inFlight.clear();
    for (size_t k = 0; k < batch.size(); k++) {
        ConfigureTransfer(_easyHandles[k].get(), url, batch[k]);
        _inFlight.push_back(batch[k].transfer.get());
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
                batch[k].transfer->result = int(message->data.result);
                long status = 0;
                if (curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
                    batch[k].transfer->answer.status = status;
                const char* effective = nullptr;
                if (curl_easy_getinfo(message->easy_handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
                    effective)
                    batch[k].transfer->effectiveUrl = effective;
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

bool DownloadEngine::CollectFinished(std::vector<Request*>& running) {
    bool any = false;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(_multiHandle.get(), &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        for (size_t k = 0; k < running.size(); k++) {
            Request& request = *running[k];
            if (request.easy != message->easy_handle)
                continue;
            Transfer& transfer = *request.transfer;
            transfer.result = int(message->data.result);
            long status = 0;
            if (curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
                transfer.answer.status = status;
            const char* effective = nullptr;
            if (curl_easy_getinfo(message->easy_handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
                transfer.effectiveUrl = effective;
            long version = 0;
            transfer.http2 = curl_easy_getinfo(message->easy_handle, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
                             version == CURL_HTTP_VERSION_2_0;
            curl_multi_remove_handle(_multiHandle.get(), message->easy_handle);
            request.finished = true;
            running.erase(running.begin() + long(k));
            any = true;
            break;
        }
    }
    return any;
}

namespace {

// What the answer to the last-byte request brought.
struct LastByteAnswer {
    Transfer* transfer = nullptr;
    long status = 0;
    size_t bytes = 0;
};

size_t CountLastByte(char*, size_t size, size_t count, void* userdata) {
    LastByteAnswer& answer = *static_cast<LastByteAnswer*>(userdata);
    answer.bytes += size * count;
    // One byte is asked; a server that sends the whole file instead is not waited for.
    return answer.bytes <= 16 ? size * count : 0;
}

}  // namespace

bool DownloadEngine::AwaitWholeFileCopy(const std::string& url) {
    // A cache fetching the file for the answer before sends nothing meanwhile: no low-speed limit,
    // but a bound, after which the requests go ahead as they would have.
    constexpr long WAIT_SECONDS = 120;
    CURLM* multi = _multiHandle.get();
    if (_easyHandles.empty()) {
        _easyHandles.emplace_back(curl_easy_init());
        if (!_easyHandles.back())
            g_logger->errorf("Failed to initialise the HTTP library: CURL error %d", int(CURLE_FAILED_INIT));
    }
    CURL* curl = _easyHandles.front().get();
    curl_easy_reset(curl);
    Transfer transfer;  // for the progress reports that hear a stop
    transfer.owner = this;
    LastByteAnswer answer;
    answer.transfer = &transfer;
    const ServerRegistry::Redirect known = _servers.RedirectOf(url);
    const std::string start = known.finalUrl.empty() ? url : known.finalUrl;
    const bool https = start.compare(0, 8, "https://") == 0;
    g_logger->debugf("[curl-cmd] %s", CurlCommandLine(start, "-1", int(WAIT_SECONDS), 10, settings.userAgent,
                                                      _requestCounter++, settings.caFile)
                                          .c_str());
    curl_easy_setopt(curl, CURLOPT_URL, start.c_str());
    curl_easy_setopt(curl, CURLOPT_RANGE, "-1");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CountLastByte);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(
        curl, CURLOPT_XFERINFOFUNCTION, +[](void* userdata, int64_t, int64_t, int64_t, int64_t) -> int {
            return ReportFromTransfer(*static_cast<Transfer*>(userdata)) ? 0 : 1;
        });
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, WAIT_SECONDS);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, settings.userAgent ? settings.userAgent->c_str() : nullptr);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, long(MAX_REDIRECTS) - long(known.locations.size()));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    if (settings.caFile)
        curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile->c_str());
    _callbackException = nullptr;
    _interrupted = false;
    _stopAsked = false;
    curl_multi_add_handle(multi, curl);
    CURLcode result = CURLE_OK;
    for (bool done = false; !done;) {
        int active = 0;
        CURLMcode code = curl_multi_perform(multi, &active);
        if (code == CURLM_OK)
            code = curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        if (code != CURLM_OK) {
            curl_multi_remove_handle(multi, curl);
            g_logger->errorf("HTTP library failure %d (%s) on URL %s", int(code), curl_multi_strerror(code),
                             url.c_str());
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
                result = message->data.result;
                done = true;
            }
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    _totalBytesDownloaded += answer.bytes;
    curl_multi_remove_handle(multi, curl);
    curl_easy_reset(curl);
    if (_callbackException)
        std::rethrow_exception(std::exchange(_callbackException, nullptr));
    if (_stopAsked)
        g_logger->errorf(lcUserInterrupt, "Interrupted by user");
    return result == CURLE_OK && answer.status == 206 && answer.bytes == 1;
}

DownloadEngine::Outcome DownloadEngine::RunWindow(const std::string& url, UrlState& state, SpeedProfile profile,
                                                  RangeMode mode) {
    // One range per request only because the server answered several with whole files: what a
    // cache without a lock does on a miss, and does again for every request while it fetches.
    // Its answer to the last byte waits for its copy to be whole; from then on it holds the file.
    if (mode == RangeMode::SingleRange && _servers.InWholeFileFallback(url) && !_servers.Fetched(url) &&
        AwaitWholeFileCopy(url)) {
        _servers.MarkFetched(url);
        if (ModeFor(url) != mode)
            return Outcome::Downgraded;  // several ranges per request again
    }
    // The requests of a file go one after another until one came back complete, and side by side
    // after that: a cache without a lock fetches the whole file from its origin for every request
    // that misses, also while it is still fetching it for another one.
    auto depth = [&]() -> size_t {
        if (!_servers.Fetched(url))
            return 1;
        if (mode != RangeMode::SingleRange)
            return MULTIPART_REQUESTS_IN_FLIGHT;
        // The server that answers is where the URL's redirects end.
        const std::string answering = _servers.RedirectOf(url).finalUrl;
        return _servers.Multiplexed(answering.empty() ? url : answering) ? MAX_STREAMS_IN_FLIGHT
                                                                         : MAX_REQUESTS_PER_BATCH;
    };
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
        std::vector<Transfer*>& inFlight;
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
        while (window.size() < depth()) {
            Request request;
            request.subtasks = CollectSubTasks(state, cursor, profile);
            if (request.subtasks.empty())
                return;
            request.plan = PlanRequest(request.subtasks, _downloads, settings.openRangeLimit);
            request.lowSpeedTime = profile.lowSpeedTime;
            request.connectTimeout = profile.connectTimeout;
            g_logger->debugf("[curl-cmd] %s",
                             CurlCommandLine(url, request.plan.rangeText, profile.lowSpeedTime, profile.connectTimeout,
                                             settings.userAgent, _requestCounter++, settings.caFile)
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
            _inFlight.push_back(started.transfer.get());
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
            EndHandOver();
            idle.push_back(window.front().easy);
            window.pop_front();
        }
        // Moved down, or back to several ranges now that the file came through once.
        if (ModeFor(url) != mode)
            return Outcome::Downgraded;
        fill();
    }
    return Outcome::Done;
}

DownloadEngine::Outcome DownloadEngine::FinishRequest(const std::string& url, Request& request) {
    Transfer& transfer = *request.transfer;
    Answer& answer = transfer.answer;
    LearnOpenRangeEnds(request);
    const long status = answer.status;
    if (answer.complete && transfer.result == CURLE_WRITE_ERROR)
        transfer.result = CURLE_OK;  // stopped on purpose once the last byte needed had arrived
    if (!answer.multipartProblem.empty() && transfer.result == CURLE_WRITE_ERROR)
        transfer.result = CURLE_OK;  // stopped at the first byte that could not be split

    if (answer.downgradeTo) {
        _inFlight.erase(std::remove(_inFlight.begin(), _inFlight.end(), &transfer), _inFlight.end());
        _totalBytesDownloaded += answer.bytesDownloaded;
        _servers.Downgrade(url, *answer.downgradeTo, answer.behaviour, answer.wholeFile);
        return Outcome::Downgraded;
    }
    if (!CheckTransferResult(url, request, status)) {
        _inFlight.erase(std::remove(_inFlight.begin(), _inFlight.end(), &transfer), _inFlight.end());
        return Outcome::TimedOut;
    }
    // Trust was decided by the URL asked; the log still tells where the bytes came from.
    if (!transfer.effectiveUrl.empty() && transfer.effectiveUrl != url && _redirectsLogged.insert(url).second)
        g_logger->infof("URL %s redirected to %s", url.c_str(), transfer.effectiveUrl.c_str());
    if (!transfer.effectiveUrl.empty() && transfer.effectiveUrl != transfer.startUrl)
        _servers.RememberRedirect(url, {transfer.effectiveUrl, transfer.locations});
    answer.progressRatio = 1.0;
    UpdateProgress();
    _inFlight.erase(std::remove(_inFlight.begin(), _inFlight.end(), &transfer), _inFlight.end());
    _totalBytesDownloaded += answer.bytesDownloaded;
    _doneWeight += transfer.spec.weight;
    const double seconds = std::chrono::duration<double>(transfer.lastByteAt - transfer.started).count();
    if (seconds > 0.0 && answer.bytesDownloaded > 0)
        _bestBytesPerSecond = std::max(_bestBytesPerSecond, double(answer.bytesDownloaded) / seconds);

    const bool multiRange = request.plan.ranges.size() > 1 && !request.plan.stream;
    const std::string& problem = answer.multipartProblem;
    size_t partCount = 0;
    std::vector<Part> parts = TakeParts(answer, partCount);
    if (!problem.empty()) {
        const std::string what =
            formatMessage("sent a multipart answer to %zu ranges that cannot be split (boundary \"%s\"): %s",
                          request.plan.ranges.size(), answer.boundary.substr(4).c_str(), problem.c_str());
        if (multiRange) {
            _servers.Downgrade(url, RangeMode::SingleRange, what);
            return Outcome::Downgraded;
        }
        g_logger->errorf("%s (boundary \"%s\" on URL %s)", problem.c_str(), answer.boundary.substr(4).c_str(),
                         url.c_str());
    }
    const std::string shortfall = AssembleParts(url, request.subtasks, parts);
    if (!shortfall.empty()) {
        if (multiRange) {
            _servers.Downgrade(
                url, RangeMode::SingleRange,
                formatMessage("answered %zu ranges with %zu parts, %s", request.plan.ranges.size(), partCount,
                              UncoveredText(request.plan.ranges, request.subtasks, _downloads).c_str()));
            return Outcome::Downgraded;
        }
        g_logger->errorf("%s", shortfall.c_str());
    }
    if (answer.streaming && answer.bytesThrownAway > 0)
        g_logger->warningf("URL %s ignores Range: %llu bytes of it were received and thrown away", url.c_str(),
                           (unsigned long long)answer.bytesThrownAway);
    _servers.MarkFetched(url);
    if (transfer.http2)
        _servers.MarkMultiplexed(transfer.effectiveUrl.empty() ? url : transfer.effectiveUrl);
    return Outcome::Done;
}

// A download of the whole file learns its end from the answer: its Content-Range, or where a
// whole-file answer ended.
void DownloadEngine::LearnOpenRangeEnds(const Request& request) {
    Transfer& transfer = *request.transfer;
    Answer& answer = transfer.answer;
    if (answer.streaming && answer.totalSize == OPEN_RANGE_END && transfer.result == CURLE_OK &&
        answer.streamOffset <= OPEN_RANGE_END)
        answer.totalSize = uint32_t(answer.streamOffset);
    if (answer.totalSize == OPEN_RANGE_END)
        return;
    for (const SubTask& task : request.subtasks) {
        Download& download = _downloads[size_t(task.downloadIdx)];
        if (download.src.byterange.second == OPEN_RANGE_END && answer.totalSize > download.src.byterange.first)
            download.src.byterange.second = answer.totalSize;
    }
}

bool DownloadEngine::CheckTransferResult(const std::string& url, const Request& request, long status) {
    const Transfer& transfer = *request.transfer;
    const Answer& answer = transfer.answer;
    const int result = transfer.result;
    _lastCurlCode = result;
    _lastStatus = status;
    if (result != CURLE_OK || (status != 200 && status != 206))
        g_logger->debugf("[curl-res] ret:%d http:%d", result, int(status));
    if (result == CURLE_ABORTED_BY_CALLBACK && !answer.abandoned.empty())
        g_logger->errorf(lcRequestTimeout, "%s", answer.abandoned.c_str());
    // A stop heard in the write callback ends the transfer as a write error.
    if (result == CURLE_ABORTED_BY_CALLBACK || (result == CURLE_WRITE_ERROR && _stopAsked))
        g_logger->errorf(lcUserInterrupt, "Interrupted by user");
    if (result == CURLE_OPERATION_TIMEDOUT) {
        g_logger->warningf(lcRequestTimeout, "Timeout for request with %d segments of total size %lld on URL %s",
                           int(request.subtasks.size()), (long long)request.plan.weightedSize, url.c_str());
        return false;
    }
    if (result == CURLE_TOO_MANY_REDIRECTS) {
        const char* what = HasRepeats(transfer.locations) ? "Redirect loop" : "Too many redirects";
        g_logger->errorf("%s (more than %d) for URL %s: %s", what, MAX_REDIRECTS, url.c_str(),
                         RedirectChain(url, transfer.locations).c_str());
    }
    if (result == CURLE_UNSUPPORTED_PROTOCOL && !transfer.locations.empty())
        g_logger->errorf("%s", RefusedRedirectText(url, transfer.locations).c_str());
    if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE) {
        // After a redirect the server whose certificate failed is the one it led to.
        const std::string& failing = transfer.effectiveUrl.empty() ? transfer.startUrl : transfer.effectiveUrl;
        if (ServerOrigin(failing) != ServerOrigin(url))
            g_logger->errorf("Certificate of the server %s not trusted (URL %s redirected to %s): %s",
                             ServerOrigin(failing).c_str(), url.c_str(), failing.c_str(), transfer.errorText);
        g_logger->errorf("Certificate of the server of URL %s not trusted: %s", url.c_str(), transfer.errorText);
    }
    if (status == 404)
        g_logger->errorf("Not found result for URL %s", url.c_str());
    if (result == CURLE_WRITE_ERROR) {
        if (!answer.refusal.empty())
            g_logger->errorf("%s", answer.refusal.c_str());
        // An error page names no byte range either; its status says more than that.
        if (status != 0 && status != 200 && status != 206)
            g_logger->errorf("Unexpected HTTP return code %d for URL %s (Range: %s)", int(status), url.c_str(),
                             ShownRanges(request.plan).c_str());
        g_logger->errorf("Response without byteranges for URL %s (HTTP %d to Range: %s)", url.c_str(), int(status),
                         ShownRanges(request.plan).c_str());
    }
    if (result != CURLE_OK)
        g_logger->errorf("Unexpected CURL error %d on URL %s: %s", result, url.c_str(),
                         transfer.errorText[0] ? transfer.errorText : curl_easy_strerror(CURLcode(result)));
    if (status != 200 && status != 206) {
        std::string hint;
        if (status == 416)
            hint = formatMessage(", file size %s", answer.totalSize == OPEN_RANGE_END
                                                       ? "unknown"
                                                       : std::to_string(answer.totalSize).c_str());
        g_logger->errorf("Unexpected HTTP return code %d for URL %s (Range: %s%s)", int(status), url.c_str(),
                         ShownRanges(request.plan).c_str(), hint.c_str());
    }
    return true;
}

std::string DownloadEngine::AssembleParts(const std::string& url, const std::vector<SubTask>& subtasks,
                                          const std::vector<Part>& parts) {
    std::string shortfall;
    for (const SubTask& task : subtasks) {
        Download& download = _downloads[task.downloadIdx];
        if (download.complete)
            continue;  // completed, and maybe handed over, while the answer arrived
        const uint32_t begin = download.src.byterange.first, end = download.src.byterange.second;
        std::vector<uint8_t>& buffer = download.data;
        if (buffer.empty() && end != OPEN_RANGE_END && !download.streamed) {
            // No more than the parts brought: a download split over requests grows request by request.
            uint64_t arrived = 0;
            for (const Part& part : parts) arrived += part.data.size();
            buffer.reserve(size_t(std::min<uint64_t>(end - begin, arrived)));
        }
        for (const Part& part : parts) {
            const uint32_t have = begin + download.Have();
            // A part shorter than its Content-Range claims holds only the bytes it brought.
            const uint32_t partEnd =
                part.range.first + uint32_t(std::min<uint64_t>(part.data.size(), part.range.second - part.range.first));
            const uint32_t from = std::max(have, part.range.first);
            const uint32_t to = std::min(end, partEnd);
            if (from >= to)
                continue;
            if (from != have) {
                if (shortfall.empty())
                    shortfall = formatMessage("Missing chunk %u..%u (%u bytes) after downloading URL %s", have, from,
                                              from - have, url.c_str());
                break;
            }
            AppendBytes(download, part.data.data() + (from - part.range.first), to - from);
        }
        const uint32_t have = begin + download.Have();
        if (task.byterange.second < end) {
            // Split: the rest comes with a later request, from where these bytes end.
            if (have < task.byterange.second && shortfall.empty())
                shortfall = formatMessage("Missing chunk %u..%u (%u bytes) after downloading URL %s", have,
                                          task.byterange.second, task.byterange.second - have, url.c_str());
            continue;
        }
        if (end != OPEN_RANGE_END && download.Have() != end - begin) {
            if (shortfall.empty())
                shortfall = formatMessage("Missing end chunk %u..%u (%u bytes) after downloading URL %s",
                                          begin + download.Have(), end, end - begin - download.Have(), url.c_str());
            continue;
        }
        download.complete = true;
    }
    return shortfall;
}

size_t DownloadEngine::HeaderCallback(char* buffer, size_t size, size_t count, void* userdata) {
    Transfer& transfer = *static_cast<Transfer*>(userdata);
    Answer& answer = transfer.answer;
    const size_t length = size * count;
    const std::string line(buffer, length);
    if (CheckHttpPrefix(line, "HTTP/")) {
        // A new answer (after a redirect or an interim 1xx): what the one before said is void.
        transfer.answer = Answer();
        const size_t space = line.find(' ');
        if (space != std::string::npos) {
            // The HTTP library has checked the three digits; anything else reads as no status.
            const std::string_view rest = std::string_view(line).substr(space + 1);
            long status = 0;
            if (ParseDecimal(rest.substr(0, rest.find_first_not_of("0123456789")), status) == NumberFault::None)
                answer.status = status;
        }
    } else if (const char* location = CheckHttpPrefix(line, "Location:")) {
        transfer.locations.push_back(Trimmed(location));
    } else if (const char* rest = CheckHttpPrefix(line, "Content-Range:")) {
        std::string value = Trimmed(rest);
        if (CheckHttpPrefix(value, "bytes ")) {
            value = Trimmed(value.c_str() + 6);
            if (!ParseContentRangeValue(value.c_str(), answer.contentRange, answer.totalSize))
                ParseUnsatisfiedRangeValue(value.c_str(), answer.totalSize);
        }
    } else if (const char* type = CheckHttpPrefix(line, "Content-Type:")) {
        MediaType media;
        if (ParseMediaType(Trimmed(type), media) && media.type == "multipart/byteranges") {
            const std::string& boundary = media.parameters["boundary"];
            if (boundary.size() > MAX_BOUNDARY_LENGTH) {
                answer.refusal = formatMessage("Multipart boundary of %zu characters (more than %zu) from URL %s",
                                               boundary.size(), MAX_BOUNDARY_LENGTH, transfer.spec.url.c_str());
                return 0;
            }
            if (!boundary.empty())
                answer.boundary = "\r\n--" + boundary;
        }
    } else if (const char* value = CheckHttpPrefix(line, "Content-Length:")) {
        // One that is not plain digits, or past 64 bits, leaves the length unknown, as no header does.
        uint64_t declared = 0;
        if (ParseDecimal(Trimmed(value), declared) == NumberFault::None)
            answer.contentLength = declared;
    } else if (line == "\r\n" || line == "\n") {
        return JudgeHeaders(transfer) ? length : 0;
    }
    return length;
}

// Decides at the end of an answer's headers whether its body is worth reading. A 200 carries
// the whole file: useful for a request from byte 0 or a stream; for several ranges it tells
// that the server cannot send parts, for one later range that it ignores Range altogether.
bool DownloadEngine::JudgeHeaders(Transfer& transfer) {
    Answer& answer = transfer.answer;
    const long status = answer.status;
    if (status >= 300 && status < 400 && !transfer.locations.empty())
        return true;  // followed by the HTTP library; its body is skipped
    const size_t asked = transfer.spec.ranges.size();
    if (status == 200 && asked > 0) {
        if (asked > 1 && !transfer.spec.stream) {
            answer.downgradeTo = RangeMode::SingleRange;
            answer.behaviour = formatMessage("answered %zu ranges with 200 and the whole file", asked);
            answer.wholeFile = true;
            return false;
        }
        if (!transfer.spec.stream && transfer.spec.ranges.front().first > 0) {
            answer.downgradeTo = RangeMode::Stream;
            answer.behaviour =
                formatMessage("answered the range %u-%u with 200 and the whole file",
                              transfer.spec.ranges.front().first, transfer.spec.ranges.front().second - 1);
            return false;
        }
        answer.streaming = true;
        answer.streamOffset = 0;
        if (answer.contentLength != UINT64_MAX && answer.contentLength <= OPEN_RANGE_END)
            answer.totalSize = uint32_t(answer.contentLength);
    } else if (status == 206 && transfer.spec.stream && answer.boundary.empty() &&
               answer.contentRange.first != answer.contentRange.second) {
        answer.streaming = true;
        answer.streamOffset = answer.contentRange.first;
    } else if (status == 416 && asked > 1 &&
               (answer.totalSize == OPEN_RANGE_END || transfer.spec.ranges.back().second <= answer.totalSize)) {
        answer.downgradeTo = RangeMode::SingleRange;
        answer.behaviour = formatMessage("answered %zu ranges inside its file with 416", asked);
        return false;
    }
    if (answer.streaming)
        answer.placeStream = transfer.owner->ServesOnlyStreamed(transfer);
    if (answer.streaming && !answer.placeStream) {
        for (const ByteRange& range : transfer.spec.ranges) {
            Part part;
            part.range = {range.first, range.first};
            answer.keptParts.push_back(std::move(part));
        }
    }
    return true;
}

// A streamed body passes by: the bytes of the asked ranges are kept, the others only counted.
void DownloadEngine::KeepStreamedBytes(Transfer& transfer, const uint8_t* bytes, size_t length) {
    Answer& answer = transfer.answer;
    const uint64_t from = answer.streamOffset, to = from + length;
    uint64_t kept = 0;
    for (size_t k = 0; k < transfer.spec.ranges.size(); k++) {
        const uint64_t begin = std::max<uint64_t>(from, transfer.spec.ranges[k].first);
        const uint64_t end = std::min<uint64_t>(to, transfer.spec.ranges[k].second);
        if (begin >= end)
            continue;
        std::vector<uint8_t>& data = answer.keptParts[k].data;
        // Bytes before a range's start cannot be kept: a 206 began later than asked.
        if (transfer.spec.ranges[k].first + data.size() != begin)
            continue;
        data.insert(data.end(), bytes + (begin - from), bytes + (end - from));
        kept += end - begin;
    }
    answer.bytesThrownAway += length - kept;
    answer.streamOffset = to;
    const uint32_t lastEnd = transfer.spec.ranges.empty() ? 0 : transfer.spec.ranges.back().second;
    if (lastEnd != OPEN_RANGE_END && to >= lastEnd)
        answer.complete = true;
}

size_t DownloadEngine::WriteCallback(char* buffer, size_t size, size_t count, void* userdata) {
    Transfer& transfer = *static_cast<Transfer*>(userdata);
    Answer& answer = transfer.answer;
    const size_t length = size * count;
    // A large read may bring a whole download before the transfer-progress callback runs again:
    // a stop asked meanwhile must keep its bytes from being handed over.
    if (transfer.owner->_interrupted || !ReportFromTransfer(transfer))
        return 0;
    if (answer.streaming) {
        if (answer.streamOffset + length > transfer.spec.maxBodySize) {
            answer.refusal = formatMessage("Response from URL %s exceeds %llu bytes, more than the request can use",
                                           transfer.spec.url.c_str(), (unsigned long long)transfer.spec.maxBodySize);
            return 0;
        }
        if (!answer.placeStream) {
            KeepStreamedBytes(transfer, reinterpret_cast<const uint8_t*>(buffer), length);
            return answer.complete ? 0 : length;
        }
        // Exceptions must not cross the HTTP library's C frames: a piece handed over may fail.
        try {
            const uint64_t from = answer.streamOffset;
            answer.streamOffset += length;
            if (from < OPEN_RANGE_END)
                transfer.owner->PlaceBytes(transfer, uint32_t(from), reinterpret_cast<const uint8_t*>(buffer),
                                           uint32_t(std::min<uint64_t>(length, OPEN_RANGE_END - from)));
            transfer.owner->EndHandOver();
        } catch (...) {
            transfer.owner->_callbackException = std::current_exception();
            transfer.owner->_interrupted = true;
            return 0;
        }
        const uint32_t lastEnd = transfer.spec.ranges.empty() ? 0 : transfer.spec.ranges.back().second;
        answer.complete = lastEnd != OPEN_RANGE_END && answer.streamOffset >= lastEnd;
        return answer.complete ? 0 : length;
    }
    if (answer.contentRange.first == answer.contentRange.second && answer.boundary.empty())
        return 0;
    if (answer.bodyBytes + length > transfer.spec.maxBodySize) {
        answer.refusal = formatMessage("Response from URL %s exceeds %llu bytes, more than the request can use",
                                       transfer.spec.url.c_str(), (unsigned long long)transfer.spec.maxBodySize);
        return 0;
    }
    DownloadEngine* self = transfer.owner;
    // Exceptions must not cross the HTTP library's C frames: a download handed over may fail.
    try {
        const bool more = self->ReceiveBody(transfer, reinterpret_cast<const uint8_t*>(buffer), length);
        self->EndHandOver();
        return more ? length : 0;
    } catch (...) {
        self->_callbackException = std::current_exception();
        self->_interrupted = true;
        return 0;
    }
}

int DownloadEngine::XferInfoCallback(void* userdata, int64_t dlTotal, int64_t dlNow, int64_t, int64_t) {
    Transfer& transfer = *static_cast<Transfer*>(userdata);
    DownloadEngine* self = transfer.owner;
    if (self->_interrupted || !transfer.answer.abandoned.empty())
        return 1;
    const auto now = std::chrono::steady_clock::now();
    if (dlNow > 0 && uint64_t(dlNow) != transfer.answer.bytesDownloaded)
        transfer.lastByteAt = now;
    RequestPace pace;
    pace.expectedBytes = transfer.spec.expectedBytes;
    // An open range is judged by what its answer announces, within what the request may bring.
    if (pace.expectedBytes == 0 && dlTotal > 0)
        pace.expectedBytes = std::min<uint64_t>(uint64_t(dlTotal), transfer.spec.maxBodySize);
    pace.receivedBytes = dlNow > 0 ? uint64_t(dlNow) : 0;
    pace.elapsedSeconds = std::chrono::duration<double>(now - transfer.started).count();
    pace.bestOtherBytesPerSecond = self->_bestBytesPerSecond;
    const std::string verdict = SlowRequestVerdict(self->settings.slowPolicy, pace);
    if (!verdict.empty()) {
        transfer.answer.abandoned =
            formatMessage("Gave up a request for URL %s as too slow: %s", transfer.spec.url.c_str(), verdict.c_str());
        return 1;
    }
    if (dlTotal > 0 && dlNow > 0) {
        transfer.answer.progressRatio = double(dlNow) / double(std::max(dlTotal, dlNow));
        transfer.answer.bytesDownloaded = uint64_t(dlNow);
    }
    // Also while no byte of the body has come: a server that stalls before it must not keep a
    // Cancel unheard until the request is given up as too slow.
    return ReportFromTransfer(transfer) ? 0 : 1;
}

bool DownloadEngine::ReportFromTransfer(Transfer& transfer) {
    DownloadEngine* self = transfer.owner;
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
