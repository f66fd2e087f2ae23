#pragma once

// Feeds one HTTP answer (header lines, then body bytes) through a download engine's own
// callbacks and assembles it into the queued downloads, the way a finished request does, with
// no server.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "ferry/base/Logging.h"
#include "ferry/http/DownloaderInternal.h"
#include "ferry/http/RequestPlan.h"

namespace Ferry {

class DownloaderProbe {
public:
    explicit DownloaderProbe(DownloadEngine& engine) : _engine(engine) {}

    // A request for every queued download, whole, in the order of their begin offsets.
    std::vector<SubTask> WholeDownloads() {
        SyncState();
        std::vector<SubTask> tasks;
        for (int i : _state.downloadIds) tasks.push_back({i, _engine._downloads[size_t(i)].src.byterange});
        return tasks;
    }

    // Downloads are handed over as they complete, in order, as during a transfer.
    void BeginResponse(const std::string& url, uint64_t maxDataSize) {
        _request = Request();
        _request.subtasks = WholeDownloads();
        _request.plan = PlanRequest(_request.subtasks, _engine._downloads, maxDataSize);
        _request.plan.maxBodySize = maxDataSize;
        _request.transfer = std::make_unique<Transfer>();
        Transfer& transfer = *_request.transfer;
        transfer.owner = &_engine;
        transfer.spec = _engine.SpecOf(url, _request);
        transfer.answer.status = 206;
        SyncState();
        _engine.AimTransfer(_request, &_state);
    }
    // The answer now arriving.
    Answer& Response() { return _request.transfer->answer; }

    // False when the callback refused the line and the transfer would stop.
    bool Header(const std::string& line) {
        std::string copy = line;
        return DownloadEngine::HeaderCallback(&copy[0], 1, copy.size(), _request.transfer.get()) == copy.size();
    }
    // False when the transfer would stop; a download's callback that failed throws here.
    bool Body(const void* data, size_t size) {
        std::string copy(static_cast<const char*>(data), size);
        const bool taken =
            DownloadEngine::WriteCallback(&copy[0], 1, copy.size(), _request.transfer.get()) == copy.size();
        if (_engine._callbackException)
            std::rethrow_exception(std::exchange(_engine._callbackException, nullptr));
        return taken;
    }

    // What the engine does once a request succeeded: learn an open range's end, place what was
    // held back and hand each download its bytes; throws when the body cannot be split.
    void Finish(const std::vector<SubTask>& subtasks) {
        _request.subtasks = subtasks;
        _engine.LearnOpenRangeEnds(_request);
        if (!Response().multipartProblem.empty())
            g_logger->errorf("%s", Response().multipartProblem.c_str());
        size_t partCount = 0;
        std::vector<Part> parts = DownloadEngine::TakeParts(Response(), partCount);
        Assemble(_request.transfer->spec.url, subtasks, parts);
    }

    // Assembles the parts and delivers every download they completed; throws on a shortfall.
    void Assemble(const std::string& url, const std::vector<SubTask>& subtasks, const std::vector<Part>& parts) {
        SyncState();
        const std::string shortfall = _engine.AssembleParts(url, subtasks, parts);
        if (!shortfall.empty())
            g_logger->errorf("%s", shortfall.c_str());
        _engine.DeliverCompleted(_state);
    }

    // Downloads handed over so far.
    int Delivered() const { return _state.doneCnt; }

private:
    // The downloads of the one URL, by begin offset, as DownloadAll orders them.
    void SyncState() {
        if (_state.downloadIds.size() == _engine._downloads.size())
            return;
        _state = UrlState();
        for (int i = 0; i < int(_engine._downloads.size()); i++) _state.downloadIds.push_back(i);
        std::stable_sort(_state.downloadIds.begin(), _state.downloadIds.end(), [this](int a, int b) {
            return _engine._downloads[size_t(a)].src.byterange.first <
                   _engine._downloads[size_t(b)].src.byterange.first;
        });
    }

    DownloadEngine& _engine;
    UrlState _state;
    Request _request;
};

}  // namespace Ferry
