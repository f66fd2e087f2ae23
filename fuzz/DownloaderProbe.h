#pragma once

// Feeds one HTTP answer (header lines, then body bytes) through a Downloader's own callbacks
// and assembles it into the queued downloads, the way a finished request does, with no server.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ferry/http/Downloader.h"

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
        _downloader._currResponse.reset(new CurlResponse());
        _downloader._currResponse->url = url;
        _downloader._currResponse->maxDataSize = maxDataSize;
    }
    CurlResponse& Response() { return *_downloader._currResponse; }

    // False when the callback refused the line and the transfer would stop.
    bool Header(const std::string& line) {
        std::string copy = line;
        return Downloader::HeaderCallback(&copy[0], 1, copy.size(), &_downloader) == copy.size();
    }
    bool Body(const void* data, size_t size) {
        std::string copy(static_cast<const char*>(data), size);
        return Downloader::WriteCallback(&copy[0], 1, copy.size(), &_downloader) == copy.size();
    }

    // What the downloader does once a request succeeded: learn an open range's end, split a
    // multipart body, order the parts and hand each download its bytes.
    void Finish(const std::vector<SubTask>& subtasks) {
        _downloader.LearnOpenRangeEnd(subtasks.front());
        const std::string url = Response().url;
        Assemble(url, subtasks, Downloader::SplitIntoParts(std::move(_downloader._currResponse)));
    }

    void Assemble(const std::string& url, const std::vector<SubTask>& subtasks,
                  const std::vector<CurlResponse>& parts) {
        _downloader.AssembleParts(url, subtasks, parts);
    }

private:
    Downloader& _downloader;
};

}  // namespace Ferry
