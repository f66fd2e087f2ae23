#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <type_traits>

#include "ferry/base/Logging.h"
#include "ferry/http/Downloader.h"
#include "ferry/http/Multipart.h"

namespace Ferry {

static_assert(std::is_same<curl_off_t, int64_t>::value, "the transfer-progress callback is declared with int64_t");

namespace {

using Range = std::pair<uint32_t, uint32_t>;

// Allowance over the requested bytes for what a correct answer may add: each part's delimiter
// and headers (about a hundred bytes) and the small gaps that servers merge into one part.
constexpr uint64_t FRAMING_ALLOWANCE_PER_RANGE = 4096;
constexpr uint64_t FRAMING_ALLOWANCE = 65536;
constexpr size_t MAX_BOUNDARY_LENGTH = 127;

// The sub-tasks' ranges of one request, touching or overlapping ones merged. Sub-tasks come in
// ascending order of begin, except that the rest of a split download leads the list and may
// begin after the downloads that follow it; merging in list order would swallow those.
std::vector<Range> MergeRanges(const std::vector<Downloader::SubTask>& subtasks) {
    std::vector<Range> sorted;
    for (const Downloader::SubTask& task : subtasks) sorted.push_back(task.byterange);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    std::vector<Range> ranges;
    for (const Range& range : sorted) {
        if (!ranges.empty() && ranges.back().second >= range.first)
            ranges.back().second = std::max(ranges.back().second, range.second);
        else
            ranges.push_back(range);
    }
    return ranges;
}

std::string RangeText(const std::vector<Range>& ranges) {
    std::string text;
    for (const Range& range : ranges) {
        if (!text.empty())
            text += ",";
        text += std::to_string(range.first) + "-";
        if (range.second != OPEN_RANGE_END)
            text += std::to_string(range.second - 1);
    }
    return text;
}

__extension__ typedef __int128 Int128;

// w * numerator / size, exact: the product of two 32-bit-sized values can overflow 64 bits.
int64_t ScaledWeight(uint64_t weight, uint32_t numerator, uint32_t size) {
    return int64_t(Int128(weight) * numerator / size);
}

}  // namespace

bool Downloader::DownloadOneRequest(const std::string& url, const std::vector<SubTask>& subtasks, int lowSpeedTime,
                                    int connectTimeout) {
    if (subtasks.empty())
        return true;

    const std::vector<Range> ranges = MergeRanges(subtasks);
    const std::string rangeText = RangeText(ranges);

    int64_t requestSize = 0;
    for (const SubTask& task : subtasks) {
        const Download& download = _downloads[task.downloadIdx];
        const uint32_t begin = download.src.byterange.first, end = download.src.byterange.second;
        const uint32_t size = end - begin;
        requestSize += ScaledWeight(download.progressWeight, std::min(task.byterange.second, end) - begin, size) -
                       ScaledWeight(download.progressWeight, task.byterange.first - begin, size);
    }
    uint64_t totalWeight = 0;
    for (const Download& download : _downloads) totalWeight += download.progressWeight;

    uint64_t usefulBytes = FRAMING_ALLOWANCE + FRAMING_ALLOWANCE_PER_RANGE * ranges.size();
    for (const Range& range : ranges) {
        usefulBytes += range.second == OPEN_RANGE_END ? _openRangeLimit : uint64_t(range.second - range.first);
    }

    _currResponse.reset(new CurlResponse());
    _currResponse->url = url;
    _currResponse->requestWeight = double(requestSize) / double(totalWeight);
    _currResponse->maxDataSize = usefulBytes;

    CURL* curl = _curlHandle.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RANGE, rangeText.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Downloader::WriteCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Downloader::HeaderCallback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Downloader::XferInfoCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, long(LOW_SPEED_LIMIT));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(lowSpeedTime));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(connectTimeout));
    if (_userAgent)
        curl_easy_setopt(curl, CURLOPT_USERAGENT, _userAgent->c_str());

    std::string command = "curl " + url + " -r " + rangeText + " -Y " + std::to_string(LOW_SPEED_LIMIT) + " -y " +
                          std::to_string(lowSpeedTime) + " --connect-timeout " + std::to_string(connectTimeout);
    if (_userAgent)
        command += " -A \"" + *_userAgent + "\"";
    command += " -o out" + std::to_string(_requestCounter++) + ".bin";
    g_logger->debugf("[curl-cmd] %s", command.c_str());

    UpdateProgress();

    _callbackException = nullptr;
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
        status = 0;
    CurlResponse& response = *_currResponse;

    Download& first = _downloads[subtasks.front().downloadIdx];
    if (response.totalSize != OPEN_RANGE_END && first.src.byterange.second == OPEN_RANGE_END &&
        response.totalSize > first.src.byterange.first)
        first.src.byterange.second = response.totalSize;

    if (result != CURLE_OK || (status != 200 && status != 206))
        g_logger->debugf("[curl-res] ret:%d http:%d", int(result), int(status));
    if (_callbackException)
        std::rethrow_exception(std::exchange(_callbackException, nullptr));

    if (result == CURLE_ABORTED_BY_CALLBACK)
        g_logger->errorf(lcUserInterrupt, "Interrupted by user");
    if (result == CURLE_OPERATION_TIMEDOUT) {
        g_logger->warningf(lcRequestTimeout, "Timeout for request with %d segments of total size %lld on URL %s",
                           int(subtasks.size()), (long long)requestSize, url.c_str());
        return false;
    }
    if (status == 404)
        g_logger->errorf("Not found result for URL %s", url.c_str());
    if (result == CURLE_WRITE_ERROR) {
        if (!response.refusal.empty())
            g_logger->errorf("%s", response.refusal.c_str());
        // An error page names no byte range either; its status says more than that.
        if (status != 0 && status != 200 && status != 206)
            g_logger->errorf("Unexpected HTTP return code %d for URL %s", int(status), url.c_str());
        g_logger->errorf("Response without byteranges for URL %s", url.c_str());
    }
    if (result != CURLE_OK)
        g_logger->errorf("Unexpected CURL error %d on URL %s", int(result), url.c_str());
    if (status != 200 && status != 206)
        g_logger->errorf("Unexpected HTTP return code %d for URL %s", int(status), url.c_str());

    response.progressRatio = 1.0;
    UpdateProgress();
    _totalBytesDownloaded += response.bytesDownloaded;
    _doneWeight += response.requestWeight;

    std::vector<CurlResponse> parts;
    std::unique_ptr<CurlResponse> whole = std::move(_currResponse);
    if (whole->boundary.empty())
        parts.push_back(std::move(*whole));
    else
        BreakMultipartResponse(*whole, parts);
    whole.reset();
    std::stable_sort(parts.begin(), parts.end(),
                     [](const CurlResponse& a, const CurlResponse& b) { return a.onerange.first < b.onerange.first; });

    AssembleParts(url, subtasks, parts);
    return true;
}

void Downloader::AssembleParts(const std::string& url, const std::vector<SubTask>& subtasks,
                               const std::vector<CurlResponse>& parts) {
    for (const SubTask& task : subtasks) {
        Download& download = _downloads[task.downloadIdx];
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
            if (from != have)
                g_logger->errorf("Missing chunk %u..%u (%u bytes) after downloading URL %s", have, from, from - have,
                                 url.c_str());
            buffer.insert(buffer.end(), part.data.begin() + (from - part.onerange.first),
                          part.data.begin() + (to - part.onerange.first));
        }
        if (task.byterange.second < end)
            continue;  // split: the rest comes with a later request
        if (end != OPEN_RANGE_END && buffer.size() != size_t(end - begin))
            g_logger->errorf("Missing end chunk %zu..%u (%u bytes) after downloading URL %s", buffer.size(),
                             end - begin, uint32_t(end - begin - buffer.size()), url.c_str());
        download.dataCallback(buffer.data(), uint32_t(buffer.size()));
        std::vector<uint8_t>().swap(buffer);
    }
}

size_t Downloader::HeaderCallback(char* buffer, size_t size, size_t count, void* userdata) {
    Downloader* self = static_cast<Downloader*>(userdata);
    CurlResponse& response = *self->_currResponse;
    const size_t length = size * count;
    const std::string line(buffer, length);
    if (const char* rest = CheckHttpPrefix(line, "Content-Range: bytes ")) {
        ParseContentRangeValue(rest, response.onerange, response.totalSize);
    } else if (const char* value = CheckHttpPrefix(line, "Content-Type: multipart/byteranges; boundary=")) {
        while (*value && isspace((unsigned char)*value)) value++;
        const char* wordEnd = value;
        while (*wordEnd && !isspace((unsigned char)*wordEnd)) wordEnd++;
        const size_t wordLength = size_t(wordEnd - value);
        if (wordLength > MAX_BOUNDARY_LENGTH) {
            response.refusal = formatMessage("Multipart boundary of %zu characters (more than %zu) from URL %s",
                                             wordLength, MAX_BOUNDARY_LENGTH, response.url.c_str());
            return 0;
        }
        if (wordLength > 0)
            response.boundary = "\r\n--" + std::string(value, wordEnd);
    }
    return length;
}

size_t Downloader::WriteCallback(char* buffer, size_t size, size_t count, void* userdata) {
    Downloader* self = static_cast<Downloader*>(userdata);
    CurlResponse& response = *self->_currResponse;
    const size_t length = size * count;
    if (response.onerange.first == response.onerange.second && response.boundary.empty())
        return 0;
    if (response.data.size() + length > response.maxDataSize) {
        response.refusal = formatMessage("Response from URL %s exceeds %llu bytes, more than the request can use",
                                         response.url.c_str(), (unsigned long long)response.maxDataSize);
        return 0;
    }
    // The buffer grows with what arrives, never ahead of it by what the request merely allows:
    // a server's declared size or a mirror's range must not reserve memory by itself.
    const size_t needed = response.data.size() + length;
    if (needed > response.data.capacity())
        response.data.reserve(
            size_t(std::min<uint64_t>(response.maxDataSize, std::max<uint64_t>(needed, 2 * response.data.capacity()))));
    response.data.insert(response.data.end(), buffer, buffer + length);
    return length;
}

int Downloader::XferInfoCallback(void* userdata, int64_t dlTotal, int64_t dlNow, int64_t, int64_t) {
    Downloader* self = static_cast<Downloader*>(userdata);
    if (dlTotal <= 0 || dlNow <= 0)
        return 0;
    CurlResponse& response = *self->_currResponse;
    response.progressRatio = double(dlNow) / double(std::max(dlTotal, dlNow));
    response.bytesDownloaded = uint64_t(dlNow);
    // Exceptions must not cross the HTTP library's C frames: keep it and stop the transfer.
    try {
        return self->UpdateProgress();
    } catch (...) {
        self->_callbackException = std::current_exception();
        return 1;
    }
}

}  // namespace Ferry
