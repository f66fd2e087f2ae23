#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/http/Downloader.h"
#include "ferry/update/DownloadStore.h"
#include "ferry/update/FetchedFileCheck.h"
#include "ferry/update/UpdateProcess.h"

namespace Ferry {

// The remote files of one plan on their way into the download store: one store file per remote
// URL, each remote file checked as it arrives and written only then. A URL's file is sealed into
// a kept zip, and the plan pointed at it, as soon as its last file is written; after a stop, what
// was verified until then is kept the same way, so that nothing verified is fetched twice.
class UpdateProcess::RemoteFetch {
public:
    explicit RemoteFetch(UpdateProcess& owner) : _owner(owner) {}

    // Queues every remote source of the plan once, however many targets use it.
    void Enqueue(Downloader& downloader);
    // Once everything arrived: every URL's kept zip is in the plan.
    void KeepAll(const ProgressCallback& verifyProgress);
    // After a stop: keeps what was verified, and never fails on top of the stop's own error.
    void KeepAfterStop();
    uint64_t BytesNeeded() const { return _bytesNeeded; }

private:
    struct UrlData {
        std::string remoteRel;
        std::unique_ptr<DownloadStoreWriter> store;  // made with the first verified file
        int doneCnt = 0;
        int totalCnt = 0;
        bool kept = false;
        std::string keptRel;
        std::map<uint32_t, int> offsetToProvided;  // offset in the store file -> index of the remote entry
    };

    void WriteFile(UrlData& data, int providedIdx, const void* buffer, uint32_t bytes);
    void Keep(UrlData& data);

    UpdateProcess& _owner;
    std::map<std::string, UrlData> _urls;
    std::map<int, std::vector<int>> _matchesOfRemote;  // provided index -> match indices
    uint64_t _bytesNeeded = 0;                         // local headers and data of the files enqueued
};

namespace {

// The target record a remote entry stands in for: what its bytes must prove.
const FileMetainfo& TrustedRecordOf(const UpdateProcess::Match& match) {
    return *match.target;
}

}  // namespace

void UpdateProcess::RemoteFetch::Enqueue(Downloader& downloader) {
    for (int m = 0; m < _owner.MatchCount(); m++) {
        const ManifestIter& source = _owner._matches[m].provided;
        if (!source || source->location != FileLocation::Remote)
            continue;
        const int providedIdx = source.index();
        std::vector<int>& users = _matchesOfRemote[providedIdx];
        users.push_back(m);
        if (users.size() > 1)
            continue;

        const FileMetainfo& remote = _owner._providedManifest[providedIdx];
        CheckRemoteRecordBounds(remote, TrustedRecordOf(_owner._matches[m]));
        UrlData& data = _urls[remote.zipPath->abs];
        data.remoteRel = remote.zipPath->rel;
        data.totalCnt++;
        _bytesNeeded += remote.byterange[1] - remote.byterange[0];
        UrlData* target = &data;
        downloader.EnqueueDownload(DownloadSource(remote.zipPath->abs, remote.byterange[0], remote.byterange[1]),
                                   [this, target, providedIdx](const void* buffer, uint32_t bytes) {
                                       WriteFile(*target, providedIdx, buffer, bytes);
                                   });
    }
}

void UpdateProcess::RemoteFetch::WriteFile(UrlData& data, int providedIdx, const void* buffer, uint32_t bytes) {
    const FileMetainfo& remote = _owner._providedManifest[providedIdx];
    CheckFetchedFile(remote, TrustedRecordOf(_owner._matches[_matchesOfRemote[providedIdx].front()]), buffer, bytes);
    if (!data.store)
        data.store = std::make_unique<DownloadStoreWriter>(_owner._rootDir, data.remoteRel);
    const uint32_t offset =
        data.store->Append(buffer, bytes, remote.internalAttribs, remote.externalAttribs, remote.compressedHash);
    data.offsetToProvided[offset] = providedIdx;
    // Sealed at once: a failure on a later URL cannot cost this one.
    if (++data.doneCnt == data.totalCnt)
        Keep(data);
}

// Seals the URL's store file and points the matches that used its remote entries at the copies.
void UpdateProcess::RemoteFetch::Keep(UrlData& data) {
    if (data.kept || !data.store)
        return;
    data.kept = true;
    const std::string kept = data.store->Seal();
    if (kept.empty())
        return;
    const Shared<PathAR> localZip = PathAR::FromAbs(kept, _owner._rootDir);
    data.keptRel = localZip->rel;
    Manifest& provided = _owner._providedManifest;
    for (const auto& [offset, providedIdx] : data.offsetToProvided) {
        FileMetainfo copy = provided[providedIdx];
        const uint32_t length = copy.byterange[1] - copy.byterange[0];
        copy.zipPath = localZip;
        copy.byterange[0] = offset;
        copy.byterange[1] = offset + length;
        copy.location = FileLocation::Local;
        const int copyIdx = provided.size();
        provided.AppendFile(copy);
        for (int m : _matchesOfRemote[providedIdx]) _owner._matches[m].provided = ManifestIter(provided, copyIdx);
    }
    // Counted as a local copy from now on, so old zips may be reduced in its favour.
    _owner.AddManagedZip(kept, false);
    _owner._keptZips.insert(kept);
}

void UpdateProcess::RemoteFetch::KeepAll(const ProgressCallback& verifyProgress) {
    double total = 1e-20, done = 0.0;
    for (const auto& entry : _urls) total += entry.second.store ? double(entry.second.store->BytesAppended()) : 0.0;
    if (verifyProgress)
        verifyProgress(0.0, "Verifying started");
    for (auto& entry : _urls) {
        UrlData& data = entry.second;
        Keep(data);
        if (verifyProgress &&
            verifyProgress(done / total, formatMessage("Verifying \"%s\"...", data.keptRel.c_str()).c_str()))
            g_logger->errorf(lcUserInterrupt, "Interrupted by user");
        done += data.store ? double(data.store->BytesAppended()) : 0.0;
    }
    if (verifyProgress)
        verifyProgress(1.0, "Verifying finished");
}

void UpdateProcess::RemoteFetch::KeepAfterStop() {
    for (auto& entry : _urls) {
        try {
            Keep(entry.second);
        } catch (const std::exception& e) {
            // Left as part file and journal, which the next run seals.
            g_logger->warningf("Verified downloads of %s are left for the next run: %s", entry.first.c_str(), e.what());
        } catch (...) {
        }
    }
}

uint64_t UpdateProcess::DownloadRemoteFiles(const ProgressCallback& downloadProgress,
                                            const ProgressCallback& verifyProgress, const char* userAgent,
                                            bool blockMultipart) {
    uint64_t bytes = 0;
    while (true) {
        try {
            DownloadRemoteFilesOnce(downloadProgress, verifyProgress, userAgent, blockMultipart, bytes);
            return bytes;
        } catch (const SourceRejected& rejected) {
            _rejectedSources.push_back(rejected.sourceRoot);
            if (!ReplanWithout(rejected))
                g_logger->errorf(lcFailure, "%s", rejected.message.c_str());
            g_logger->warningf("%s; taking its files from other sources", rejected.message.c_str());
        }
    }
}

bool UpdateProcess::ReplanWithout(const SourceRejected& rejected) {
    // What the mirror served and was verified stays: each file proved the trusted contents.
    std::vector<int> dropped;
    for (int i = 0; i < _providedManifest.size(); i++) {
        FileMetainfo& file = _providedManifest[i];
        if (file.location == FileLocation::Remote &&
            file.zipPath->abs.compare(0, rejected.sourceRoot.size(), rejected.sourceRoot) == 0) {
            file.location = FileLocation::Nowhere;
            dropped.push_back(i);
        }
    }
    if (DevelopPlan(_updateType))
        return true;
    // Nobody else has the files: the plan stays as it was, for the caller to report or retry.
    for (int i : dropped) _providedManifest[i].location = FileLocation::Remote;
    DevelopPlan(_updateType);
    return false;
}

void UpdateProcess::DownloadRemoteFilesOnce(const ProgressCallback& downloadProgress,
                                            const ProgressCallback& verifyProgress, const char* userAgent,
                                            bool blockMultipart, uint64_t& bytesReceived) {
    Downloader downloader;
    downloader.SetUserAgent(userAgent);
    downloader.SetMultipartBlocked(blockMultipart);
    RemoteFetch fetch(*this);
    fetch.Enqueue(downloader);
    downloader.SetProgressCallback([&downloadProgress](double fraction, const char* message) {
        return downloadProgress ? downloadProgress(fraction, message) : 0;
    });
    try {
        downloader.DownloadAll();
    } catch (...) {
        bytesReceived += downloader.TotalBytesDownloaded();
        // The plan then reads the kept files: another attempt, or the next run, fetches the rest.
        fetch.KeepAfterStop();
        throw;
    }
    bytesReceived += downloader.TotalBytesDownloaded();
    g_logger->infof("Received %llu bytes in %d requests for %llu bytes of files",
                    (unsigned long long)downloader.TotalBytesDownloaded(), downloader.RequestsSent(),
                    (unsigned long long)fetch.BytesNeeded());
    fetch.KeepAll(verifyProgress);
}

}  // namespace Ferry
