#pragma once

// Feeds one HTTP answer (header lines, then body bytes) through a Downloader's own callbacks
// and assembles it into the queued downloads, the way a finished request does, with no server.

#include <algorithm>
#include <cstdint>
#include <string>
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
    std::vector<SubTask> WholeDownloads() const {
        std::vector<SubTask> tasks;
        for (int i = 0; i < int(_downloader._downloads.size()); i++)
            tasks.push_back({i, _downloader._downloads[size_t(i)].src.byterange});
        std::stable_sort(tasks.begin(), tasks.end(),
                         [](const SubTask& a, const SubTask& b) { return a.byterange.first < b.byterange.first; });
        return tasks;
    }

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
    }
    CurlResponse& Response() { return *_request.response; }

    // False when the callback refused the line and the transfer would stop.
    bool Header(const std::string& line) {
        std::string copy = line;
        return Downloader::HeaderCallback(&copy[0], 1, copy.size(), &Response()) == copy.size();
    }
    bool Body(const void* data, size_t size) {
        std::string copy(static_cast<const char*>(data), size);
        return Downloader::WriteCallback(&copy[0], 1, copy.size(), &Response()) == copy.size();
    }

    // What the downloader does once a request succeeded: learn an open range's end, split a
    // multipart body, order the parts and hand each download its bytes.
    void Finish(const std::vector<SubTask>& subtasks) {
        _request.subtasks = subtasks;
        _downloader.LearnOpenRangeEnds(_request);
        std::string problem;
        std::vector<CurlResponse> parts = Downloader::SplitIntoParts(Response(), problem);
        if (!problem.empty())
            g_logger->errorf("%s", problem.c_str());
        Assemble(_request.response->url, subtasks, parts);
    }

    // Assembles the parts and delivers every download they completed; throws on a shortfall.
    void Assemble(const std::string& url, const std::vector<SubTask>& subtasks,
                  const std::vector<CurlResponse>& parts) {
        const std::string shortfall = _downloader.AssembleParts(url, subtasks, parts);
        if (!shortfall.empty())
            g_logger->errorf("%s", shortfall.c_str());
        for (const SubTask& task : subtasks) {
            Downloader::Download& download = _downloader._downloads[size_t(task.downloadIdx)];
            if (download.complete && download.dataCallback) {
                _downloader.Deliver(download);
                download.dataCallback = nullptr;
            }
        }
    }

private:
    Downloader& _downloader;
    Downloader::Request _request;
};

}  // namespace Ferry
