#pragma once

// Feeds one HTTP answer (header lines, then body bytes) through a Downloader's own callbacks
// and assembles it into the queued downloads, the way a finished request does, with no server.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "ferry/base/Logging.h"
#include "ferry/http/Downloader.h"
#include "ferry/http/RequestPlan.h"

namespace Ferry {

class DownloaderProbe {
public:
    using CurlResponse = Downloader::CurlResponse;
    using SubTask = Downloader::SubTask;

    explicit DownloaderProbe(Downloader& downloader) : _downloader(downloader) {}

    // A request for every queued download, whole, in the order of their begin offsets.
    std::vector<SubTask> WholeDownloads() {
        SyncState();
        std::vector<SubTask> tasks;
        for (int i : _state.downloadIds) tasks.push_back({i, _downloader._downloads[size_t(i)].src.byterange});
        return tasks;
    }

    // Downloads are handed over as they complete, in order, as during a transfer.
    void BeginResponse(const std::string& url, uint64_t maxDataSize) {
        _request = Downloader::Request();
        _request.subtasks = WholeDownloads();
        _request.plan = PlanRequest(_request.subtasks, _downloader._downloads, maxDataSize);
        _request.response.reset(new CurlResponse());
        CurlResponse& response = *_request.response;
        response.owner = &_downloader;
        response.url = url;
        response.asked = _request.plan.ranges;
        response.maxDataSize = maxDataSize;
        response.status = 206;
        SyncState();
        _downloader.AimResponse(_request, &_state);
    }
    CurlResponse& Response() { return *_request.response; }

    // False when the callback refused the line and the transfer would stop.
    bool Header(const std::string& line) {
        std::string copy = line;
        return Downloader::HeaderCallback(&copy[0], 1, copy.size(), &Response()) == copy.size();
    }
    // False when the transfer would stop; a download's callback that failed throws here.
    bool Body(const void* data, size_t size) {
        std::string copy(static_cast<const char*>(data), size);
        const bool taken = Downloader::WriteCallback(&copy[0], 1, copy.size(), &Response()) == copy.size();
        if (_downloader._callbackException)
            std::rethrow_exception(std::exchange(_downloader._callbackException, nullptr));
        return taken;
    }

    // What the downloader does once a request succeeded: learn an open range's end, place what
    // was held back and hand each download its bytes; throws when the body cannot be split.
    void Finish(const std::vector<SubTask>& subtasks) {
        _request.subtasks = subtasks;
        _downloader.LearnOpenRangeEnds(_request);
        if (!Response().multipartProblem.empty())
            g_logger->errorf("%s", Response().multipartProblem.c_str());
        size_t partCount = 0;
        std::vector<CurlResponse> parts = Downloader::TakeParts(Response(), partCount);
        Assemble(_request.response->url, subtasks, parts);
    }

    // Assembles the parts and delivers every download they completed; throws on a shortfall.
    void Assemble(const std::string& url, const std::vector<SubTask>& subtasks,
                  const std::vector<CurlResponse>& parts) {
        SyncState();
        const std::string shortfall = _downloader.AssembleParts(url, subtasks, parts);
        if (!shortfall.empty())
            g_logger->errorf("%s", shortfall.c_str());
        _downloader.DeliverCompleted(_state);
    }

    // Downloads handed over so far.
    int Delivered() const { return _state.doneCnt; }

private:
    // The downloads of the one URL, by begin offset, as DownloadAll orders them.
    void SyncState() {
        if (_state.downloadIds.size() == _downloader._downloads.size())
            return;
        _state = Downloader::UrlState();
        for (int i = 0; i < int(_downloader._downloads.size()); i++) _state.downloadIds.push_back(i);
        std::stable_sort(_state.downloadIds.begin(), _state.downloadIds.end(), [this](int a, int b) {
            return _downloader._downloads[size_t(a)].src.byterange.first <
                   _downloader._downloads[size_t(b)].src.byterange.first;
        });
    }

    Downloader& _downloader;
    Downloader::UrlState _state;
    Downloader::Request _request;
};

}  // namespace Ferry
