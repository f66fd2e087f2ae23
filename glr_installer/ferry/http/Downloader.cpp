#include "ferry/http/Downloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "ferry/base/Logging.h"
#include "ferry/base/StdString.h"

namespace Ferry {

const SpeedProfile SPEED_PROFILES[SPEED_PROFILES_NUM] = {
    {10485760, 20, 10, 10}, {524288, 1, 10, 10}, {32768, 1, 10, 30}, {4096, 1, 10, 30}, {4096, 1, 60, 60},
};

namespace {

constexpr uint64_t OPEN_RANGE_PROGRESS_WEIGHT = 1048576;
constexpr size_t MAX_PROGRESS_MESSAGE = 255;

// libcurl wants its global set-up before the first handle; done once, never undone.
void EnsureCurlInitialized() {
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
    const size_t frame = strlen("Downloading \"...") + strlen("\"...");
    return "Downloading \"..." + url.substr(url.size() - (MAX_PROGRESS_MESSAGE - frame)) + "\"...";
}

}  // namespace

void Downloader::CurlHandleDeleter::operator()(void* handle) const {
    curl_easy_cleanup(handle);
}

Downloader::Downloader() = default;
Downloader::~Downloader() = default;

void Downloader::EnqueueDownload(const DownloadSource& source, const DataCallback& dataCallback) {
    uint32_t begin = source.byterange.first, end = source.byterange.second;
    // An empty range would make a zero-sized share of the progress and a request for nothing.
    if (end <= begin)
        g_logger->errorf("Empty byte range %u..%u for URL %s", begin, end, source.url.c_str());
    Download download;
    download.src = source;
    download.dataCallback = dataCallback;
    download.progressWeight =
        (end == OPEN_RANGE_END ? OPEN_RANGE_PROGRESS_WEIGHT : uint64_t(end - begin)) + ESTIMATED_DOWNLOAD_OVERHEAD;
    _downloads.push_back(std::move(download));
}

void Downloader::SetProgressCallback(const ProgressCallback& callback) {
    _progressCallback = callback;
}

void Downloader::SetErrorMode(bool silent) {
    _silentErrors = silent;
}

void Downloader::SetUserAgent(const char* userAgent) {
    if (userAgent)
        _userAgent = userAgent;
    else
        _userAgent.reset();
}

void Downloader::SetMultipartBlocked(bool blocked) {
    _blockMultipart = blocked;
}

void Downloader::SetOpenRangeLimit(uint64_t bytes) {
    _openRangeLimit = bytes;
}

SpeedProfile Downloader::GetSpeedProfile(int row) const {
    return SPEED_PROFILES[row];
}

void Downloader::DownloadAll() {
    // The per-URL progress lives in _urlStates; a second run would deliver downloads twice.
    FERRY_ASSERT(_urlStates.empty());
    if (_progressCallback)
        _progressCallback(0.0, "Downloading started");

    EnsureCurlInitialized();
    _curlHandle.reset(curl_easy_init());
    if (!_curlHandle)
        g_logger->errorf("Failed to initialise the HTTP library: CURL error %d", int(CURLE_FAILED_INIT));

    for (int i = 0; i < int(_downloads.size()); i++) _urlStates[_downloads[i].src.url].downloadIds.push_back(i);
    for (auto& entry : _urlStates) {
        std::vector<int>& ids = entry.second.downloadIds;
        std::stable_sort(ids.begin(), ids.end(), [this](int a, int b) {
            return _downloads[a].src.byterange.first < _downloads[b].src.byterange.first;
        });
    }

    for (auto& entry : _urlStates) {
        try {
            DownloadAllForUrl(entry.first);
        } catch (const ErrorException&) {
            if (!_silentErrors)
                throw;
        }
    }

    _curlHandle.reset();
    if (_progressCallback)
        _progressCallback(1.0, "Downloading finished");
}

void Downloader::DownloadAllForUrl(const std::string& url) {
    UrlState& state = _urlStates[url];
    const int n = int(state.downloadIds.size());
    // _totalBytesDownloaded when each row last timed out on this URL; -1: never.
    int64_t timeoutMarks[SPEED_PROFILES_NUM];
    std::fill(std::begin(timeoutMarks), std::end(timeoutMarks), -1);

    while (state.doneCnt < n) {
        if (state.speedProfile >= SPEED_PROFILES_NUM)
            g_logger->errorf("Repeated timeout on URL %s", url.c_str());
        SpeedProfile profile = GetSpeedProfile(state.speedProfile);
        if (_blockMultipart)
            profile.maxSegments = 1;

        std::vector<SubTask> subtasks;
        uint64_t total = 0;
        int segments = 0;
        uint32_t lastEnd = OPEN_RANGE_END;
        int i = state.doneCnt;
        while (i < n) {
            const int idx = state.downloadIds[i];
            const Download& download = _downloads[idx];
            uint32_t begin = download.src.byterange.first + (subtasks.empty() ? uint32_t(state.doneBytesNext) : 0);
            uint32_t end = download.src.byterange.second;
            uint64_t newTotal = total + uint32_t(end - begin);
            int newSegments = segments + (begin != lastEnd ? 1 : 0);
            if (newSegments > profile.maxSegments)
                break;
            if (newTotal > profile.maxBytes) {
                if (!subtasks.empty())
                    break;
                if (end != OPEN_RANGE_END) {
                    subtasks.push_back({idx, {begin, begin + profile.maxBytes}});
                    break;
                }
                // An open range cannot be split: it is requested whole.
            }
            subtasks.push_back({idx, {begin, end}});
            i++;
            lastEnd = end;
            total = newTotal;
            segments = newSegments;
        }

        if (DownloadOneRequest(url, subtasks, profile.lowSpeedTime, profile.connectTimeout)) {
            state.doneCnt = i;
            const SubTask& last = subtasks.back();
            if (i < n && last.downloadIdx == state.downloadIds[i])
                state.doneBytesNext = int(last.byterange.second - _downloads[last.downloadIdx].src.byterange.first);
            else
                state.doneBytesNext = 0;
            for (int p = 0; p < state.speedProfile; p++) {
                if (timeoutMarks[p] < 0 ||
                    int64_t(_totalBytesDownloaded) - timeoutMarks[p] > int64_t(GetSpeedProfile(p).maxBytes)) {
                    state.speedProfile = p;
                    break;
                }
            }
        } else {
            timeoutMarks[state.speedProfile] = int64_t(_totalBytesDownloaded);
            state.speedProfile++;
        }
    }
}

int Downloader::UpdateProgress() {
    double value = _doneWeight;
    std::string message = "Downloading...";
    if (_currResponse) {
        value += _currResponse->progressRatio * _currResponse->requestWeight;
        message = ProgressMessage(_currResponse->url);
    }
    if (_progressCallback)
        return _progressCallback(value, message.c_str());
    return 0;
}

const char* CheckHttpPrefix(const std::string& line, const std::string& prefix) {
    return stdext::istarts_with(line, prefix) ? line.c_str() + prefix.size() : nullptr;
}

}  // namespace Ferry
