// The fetching and repacking steps of an UpdateProcess, apart from its planning: a caller that
// only plans (the planning benchmark) does not link the downloader and the repacker.

#include "ferry/base/Executor.h"
#include "ferry/base/Logging.h"
#include "ferry/update/Repacker.h"
#include "ferry/update/RunUpdate.h"
#include "ferry/update/UpdateDownload.h"
#include "ferry/update/UpdateProcess.h"
#include "ferry/update/WrittenDataReader.h"

namespace Ferry {

uint64_t UpdateProcess::DownloadRemoteFiles(const ProgressCallback& downloadProgress,
                                            const ProgressCallback& verifyProgress, const char* userAgent,
                                            bool blockMultipart) {
    UpdateProcess* process = this;
    return FetchWithFailover(process, {downloadProgress, verifyProgress, userAgent, blockMultipart});
}

void UpdateProcess::FetchOnce(const ProgressCallback& downloadProgress, const ProgressCallback& verifyProgress,
                              const char* userAgent, bool blockMultipart, uint64_t& bytesReceived) {
    if (!_plan)
        g_logger->errorf(lcFailure, "DownloadRemoteFiles: DevelopPlan not called yet");
    KeptDownloads kept;
    auto takeKept = [&] {
        for (auto& [path, reader] : kept.readers) _readersOfKept[path] = std::move(reader);
        if (kept.zips.empty())
            return;
        UpdatePlan current = std::move(*_plan);
        _plan.reset();
        SetPlan(std::move(current).WithCopies(std::move(kept.copies), kept.copyOf, kept.zips));
    };
    try {
        Ferry::DownloadRemoteFiles(*_plan,
                                   {downloadProgress, verifyProgress, userAgent, blockMultipart, &executor(), _servers},
                                   kept, bytesReceived);
    } catch (...) {
        // The plan then reads the kept files: another attempt, or the next run, fetches the rest.
        takeKept();
        throw;
    }
    takeKept();
}

void UpdateProcess::RepackZips(const ProgressCallback& progress, OldFiles oldFiles) {
    if (!_plan)
        g_logger->errorf(lcFailure, "RepackZips: DevelopPlan not called yet");
    UpdatePlan plan = std::move(*_plan);
    _plan.reset();
    _matches.clear();
    std::map<std::string, std::shared_ptr<WrittenDataReader>> readers = std::move(_readersOfKept);
    _readersOfKept.clear();
    Ferry::RepackZips(std::move(plan), std::move(readers), {progress, oldFiles, &executor()}, _sources);
}

}  // namespace Ferry
