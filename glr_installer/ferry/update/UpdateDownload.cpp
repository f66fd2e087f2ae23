#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ferry/base/Executor.h"
#include "ferry/base/Logging.h"
#include "ferry/base/OrderedPipeline.h"
#include "ferry/base/Path.h"
#include "ferry/http/Downloader.h"
#include "ferry/update/DirectTarget.h"
#include "ferry/update/DownloadStore.h"
#include "ferry/update/FetchedFileCheck.h"
#include "ferry/update/InflatedTarget.h"
#include "ferry/update/UpdateDownload.h"

namespace Ferry {

namespace {

// Files checked side by side; more would not receive faster than the network brings them.
constexpr int MAX_CHECK_THREADS = 8;
// Downloaded bytes waiting to be checked or written: receiving waits beyond this. The checks and
// the disk keep up with loopback at this much; twice as much gained no time, only peak memory.
constexpr uint64_t MAX_BYTES_IN_FLIGHT = 16u << 20;
// Files from this size on are hashed while they arrive: after the last byte, hashing one of tens of
// MB would hold the bytes in flight, and so the receiving, for as long again.
constexpr uint32_t HASH_ON_ARRIVAL_MIN = 4u << 20;
// Files handed over go to the checks together, as one job, so that the receiving thread pays the
// hand-off (a worker woken, which on a busy machine may wait for milliseconds) once per job
// rather than once per file. A job is closed at the end of a piece of an answer once it holds
// this much or its first file came this long ago; at these limits at once; and at every progress
// report (a few times a second, also while nothing arrives).
constexpr uint64_t MIN_HANDED_BYTES = 1u << 20;
constexpr std::chrono::milliseconds MAX_HANDED_WAIT{2};
constexpr uint64_t MAX_HANDED_BYTES = 4u << 20;
constexpr size_t MAX_HANDED_FILES = 1024;
// The stores renamed into place are read back beside the download on this many threads at most,
// together: enough to keep up with the disk most of the time, and what they miss is read at the
// rename.
constexpr int MAX_READER_THREADS = 2;

// The remote files of one plan on their way into the download store: one store file per remote
// URL, each remote file checked as it arrives and written only then, in the order it arrived.
// Checks run on worker threads and writes on a thread of their own, so that receiving goes on
// meanwhile; the files handed over together are checked and written as one job (HandOverEnd).
// A URL's file is sealed into a kept zip, its files recorded as kept, once its last file is
// written; after a stop, what was verified until then is kept the same way, so that nothing
// verified is fetched twice. A URL that serves exactly one target zip, in its order, gets that
// zip's local files copied between its own (DirectTarget): its kept zip is the target.
class RemoteFetch {
public:
    RemoteFetch(const UpdatePlan& plan, KeptDownloads& kept, Executor& executor)
        : _plan(plan),
          _kept(kept),
          _executor(executor),
          _hashOnArrival(executor.Threads() > 1),
          _readers(std::make_shared<WrittenDataReaders>(executor, MAX_READER_THREADS)),
          // The files gathered before they go in count against the same bytes in flight.
          _pipeline(executor, MAX_CHECK_THREADS, MAX_BYTES_IN_FLIGHT - MAX_HANDED_BYTES) {
        _kept.copyOf.assign(size_t(plan.MatchCount()), -1);
    }

    // Queues every remote source of the plan once, however many targets use it.
    void Enqueue(Downloader& downloader);
    // After the downloader handed over some files: they go to be checked and written, soon.
    void HandOverEnd();
    // What was handed over goes to be checked and written now.
    void SubmitHeldFiles();
    // The same from a progress report, which must not fail for a file: a failure is left in the
    // pipeline, for the next hand-over or the end to raise.
    void SubmitHeldFilesQuietly();
    // Once everything arrived: waits for the last files to be checked and written, raising the
    // first failure among them.
    void Finish();
    // Once everything arrived and was written: every URL's kept zip is in the plan.
    void KeepAll(const ProgressCallback& verifyProgress);
    // After a stop: waits for the files that arrived before it and keeps what was verified. Raises
    // the failure of such a file, which came before the stop, when it was not raised yet;
    // otherwise returns, never failing on top of the stop's own error.
    void KeepAfterStop();
    uint64_t BytesNeeded() const { return _bytesNeeded; }
    // "http://mirror/base/" of an enqueued URL: the source that is dropped when the URL fails.
    std::string SourceRootOf(const std::string& url) const;

private:
    // One file of a store: a remote entry, or a local source copied for a target's match.
    struct StoredFile {
        int providedIdx = -1;
        int localMatch = -1;
        bool inflated = false;  // the remote file's data inflated: its target's stored entry
    };
    struct UrlData {
        std::string remoteRel;
        std::unique_ptr<DownloadStoreWriter> store;  // made with the first file that arrives
        std::unique_ptr<DirectTarget> direct;        // when the store is written as a target zip
        bool renamedIntoPlace = false;               // its kept zip is expected to be the target
        int totalCnt = 0;
        int localsSubmitted = 0;
        // Written by the writing thread; the rest of UrlData is seen by it only before a file
        // is counted here.
        std::atomic<int> writtenCnt{0}, localsWritten{0};
        bool kept = false;
        std::string keptRel;
        std::map<uint32_t, StoredFile> stored;  // by offset in the store file
    };

    // One file on its way into a store: a remote one as it arrived, or a local one of a direct
    // target, read on the worker that checks it.
    struct Handed {
        UrlData* data = nullptr;
        int providedIdx = -1;
        int localMatch = -1;
        std::vector<uint8_t> bytes;
        std::shared_ptr<ArrivingDataHash> arrived;
        std::shared_ptr<RawSourceFile> localZip;
        // Deflated data of a stored target: inflated and verified on the worker into the target's
        // entry, which is written instead of the data as it came.
        bool inflate = false;
    };
    // Files checked and written together, in order: those before the first that fails.
    struct HandedJob {
        std::vector<Handed> files;
        size_t checked = 0;
        std::exception_ptr refusal;  // of files[checked]
    };

    void Submit(UrlData& data, int providedIdx, std::vector<uint8_t>&& bytes,
                const std::shared_ptr<ArrivingDataHash>& arrived);
    void Hand(Handed&& file, uint64_t bytes);
    bool Inflates(int providedIdx) const;
    // Sends the files handed over so far to be checked and written.
    void SubmitHanded();
    // On a worker: verifies (a remote file) or reads (a local one) and frames one file; throws
    // to refuse it.
    void CheckHanded(Handed& file) const;
    // On the writing thread: appends a checked file to its URL's store file, its journal line
    // written with those of the rest of its job.
    void StoreHanded(Handed& file) const;
    // The local files of a direct target that come before the arriving remote file; stops
    // writing the store as the target when the file is not the next one it needs.
    // `asTarget`: the file goes into the store as the target's entry whatever its bytes.
    void SubmitLocalsBefore(UrlData& data, int providedIdx, const std::vector<uint8_t>& bytes, bool asTarget);
    // The local files after the last remote one, once that was submitted.
    void SubmitTrailingLocals(UrlData& data);
    void SubmitLocal(UrlData& data, int matchIdx);
    std::shared_ptr<RawSourceFile> LocalZip(const std::string& path);
    void RecordKeptCopy(const Shared<PathAR>& localZip, uint32_t offset, const StoredFile& file);
    // Seals the URLs whose files are all written.
    void KeepWritten();
    void Keep(UrlData& data);
    [[noreturn]] void Raise(const std::exception_ptr& failure);

    const UpdatePlan& _plan;
    KeptDownloads& _kept;  // grows as each URL's files are sealed
    Executor& _executor;
    std::map<std::string, UrlData> _urls;
    std::map<int, std::vector<int>> _matchesOfRemote;                  // provided index -> match indices
    std::map<std::string, std::shared_ptr<RawSourceFile>> _localZips;  // read by the workers
    uint64_t _bytesNeeded = 0;                                         // local headers and data of the files enqueued
    bool _failureRaised = false;
    std::vector<Handed> _handed;  // handed over, not yet submitted
    uint64_t _handedBytes = 0;
    std::chrono::steady_clock::time_point _handedSince;  // when the first of them was
    const bool _hashOnArrival;                           // not when one thread was asked for
    // Of the stores to be renamed into place; they hold it, past this object.
    const std::shared_ptr<WrittenDataReaders> _readers;
    OrderedPipeline _pipeline;  // after _urls: its threads end before the stores go
};

void RemoteFetch::Enqueue(Downloader& downloader) {
    size_t remoteCnt = 0;
    for (int m = 0; m < _plan.MatchCount(); m++) {
        const FileMetainfo* source = _plan.Source(m);
        remoteCnt += source && source->location == FileLocation::Remote ? 1 : 0;
    }
    downloader.ReserveDownloads(remoteCnt);
    for (int m = 0; m < _plan.MatchCount(); m++) {
        const FileMetainfo* source = _plan.Source(m);
        if (!source || source->location != FileLocation::Remote)
            continue;
        const int providedIdx = _plan.SourceIndex(m);
        std::vector<int>& users = _matchesOfRemote[providedIdx];
        users.push_back(m);
        if (users.size() > 1)
            continue;

        // The target record a remote entry stands in for is what its bytes must prove.
        const FileMetainfo& remote = *source;
        CheckRemoteRecordBounds(remote, _plan.Target(m));
        UrlData& data = _urls[remote.zipPath->abs];
        data.remoteRel = remote.zipPath->rel;
        data.totalCnt++;
        _bytesNeeded += remote.byterange[1] - remote.byterange[0];
        UrlData* target = &data;
        std::shared_ptr<ArrivingDataHash> arriving;
        Downloader::ArrivalCallback arrival;
        if (_hashOnArrival && remote.byterange[1] - remote.byterange[0] >= HASH_ON_ARRIVAL_MIN) {
            arriving = std::make_shared<ArrivingDataHash>(_executor);
            arrival = [arriving](const uint8_t* bytes, size_t length) { arriving->Feed(bytes, length); };
        }
        downloader.EnqueueBufferDownload(
            DownloadSource(remote.zipPath->abs, remote.byterange[0], remote.byterange[1]),
            [this, target, providedIdx, arriving](std::vector<uint8_t>&& bytes) {
                Submit(*target, providedIdx, std::move(bytes), arriving);
            },
            arrival);
    }
    for (auto& [url, direct] : FindDirectTargets(_plan)) {
        _urls.at(url).renamedIntoPlace = true;
        int locals = 0;
        for (bool remote : direct.remote) locals += remote ? 0 : 1;
        if (locals == 0)
            continue;  // the downloads alone are the target zip
        g_logger->infof("Writing the download of %s as %s, with %d local files between", url.c_str(),
                        direct.targetZip.c_str(), locals);
        _urls.at(url).direct = std::make_unique<DirectTarget>(std::move(direct));
    }
}

void RemoteFetch::Submit(UrlData& data, int providedIdx, std::vector<uint8_t>&& bytes,
                         const std::shared_ptr<ArrivingDataHash>& arrived) {
    if (!data.store)
        data.store = std::make_unique<DownloadStoreWriter>(_executor, _plan.root(), data.remoteRel,
                                                           data.renamedIntoPlace ? _readers : nullptr);
    try {
        const bool inflate = Inflates(providedIdx);
        if (data.direct && data.direct->active)
            SubmitLocalsBefore(data, providedIdx, bytes, inflate);
        Handed file;
        file.data = &data;
        file.providedIdx = providedIdx;
        file.inflate = inflate;
        uint64_t size = bytes.size();
        // Held in flight at its inflated size too, as a download of the stored file would be.
        if (inflate) {
            const FileMetainfo& trusted = _plan.Target(_matchesOfRemote[providedIdx].front());
            size += LocalFileHeader::SIZE + trusted.filename.size() + trusted.contentsSize;
        }
        file.bytes = std::move(bytes);
        file.arrived = arrived;
        Hand(std::move(file), size);
        if (data.direct && data.direct->active)
            SubmitTrailingLocals(data);
    } catch (...) {
        Raise(std::current_exception());
    }
    KeepWritten();
}

void RemoteFetch::Hand(Handed&& file, uint64_t bytes) {
    if (_handed.empty())
        _handedSince = std::chrono::steady_clock::now();
    _handed.push_back(std::move(file));
    _handedBytes += bytes;
    if (_handedBytes >= MAX_HANDED_BYTES || _handed.size() >= MAX_HANDED_FILES)
        SubmitHanded();
}

bool RemoteFetch::Inflates(int providedIdx) const {
    std::vector<const FileMetainfo*> targets;
    for (int m : _matchesOfRemote.at(providedIdx)) targets.push_back(&_plan.Target(m));
    const FileMetainfo& remote = _plan.sources().provided[providedIdx];
    // The target's entry must fit the store as a zip holds it.
    const uint64_t entryBytes =
        LocalFileHeader::SIZE + uint64_t(targets.front()->filename.size()) + targets.front()->contentsSize;
    return InflatesToStoredTarget(remote, targets) && entryBytes <= UINT32_MAX;
}

void RemoteFetch::HandOverEnd() {
    if (_handedBytes < MIN_HANDED_BYTES && std::chrono::steady_clock::now() - _handedSince < MAX_HANDED_WAIT)
        return;
    SubmitHeldFiles();
}

void RemoteFetch::SubmitHeldFiles() {
    if (_handed.empty())
        return;
    try {
        SubmitHanded();
    } catch (...) {
        Raise(std::current_exception());
    }
    KeepWritten();
}

void RemoteFetch::SubmitHeldFilesQuietly() {
    try {
        ErrorsHeldHere held;
        SubmitHanded();
    } catch (...) {
    }
}

void RemoteFetch::SubmitHanded() {
    if (_handed.empty())
        return;
    auto job = std::make_shared<HandedJob>();
    job->files = std::move(_handed);
    _handed.clear();
    const uint64_t bytes = std::exchange(_handedBytes, 0);
    _pipeline.Submit(
        OrderedPipeline::Buffer(),
        [this, job](OrderedPipeline::Buffer&) {
            try {
                for (; job->checked < job->files.size(); job->checked++) CheckHanded(job->files[job->checked]);
            } catch (...) {
                job->refusal = std::current_exception();
            }
        },
        [this, job](const OrderedPipeline::Buffer&) {
            std::vector<DownloadStoreWriter*> stores;
            for (size_t k = 0; k < job->checked; k++) {
                StoreHanded(job->files[k]);
                DownloadStoreWriter* store = job->files[k].data->store.get();
                if (std::find(stores.begin(), stores.end(), store) == stores.end())
                    stores.push_back(store);
            }
            for (DownloadStoreWriter* store : stores) store->Journal();
            // Counted once journaled: a store whose files are all counted is sealed meanwhile.
            for (size_t k = 0; k < job->checked; k++) {
                Handed& file = job->files[k];
                (file.providedIdx >= 0 ? file.data->writtenCnt : file.data->localsWritten)
                    .fetch_add(1, std::memory_order_release);
                std::vector<uint8_t>().swap(file.bytes);
            }
            if (job->refusal)
                Rethrow(job->refusal);
        },
        bytes);
}

void RemoteFetch::CheckHanded(Handed& file) const {
    if (file.providedIdx >= 0) {
        const FileMetainfo& remote = _plan.sources().provided[file.providedIdx];
        const FileMetainfo& trusted = _plan.Target(_matchesOfRemote.at(file.providedIdx).front());
        if (!file.inflate) {
            CheckFetchedFile(remote, trusted, file.bytes.data(), uint32_t(file.bytes.size()),
                             file.arrived ? file.arrived->Finish() : std::nullopt);
            return;
        }
        // The target's own header, sizes and CRC from its trusted record; the data follows it.
        const std::vector<uint8_t> header = TargetLocalHeader(trusted, trusted);
        std::vector<uint8_t> entry(header.size() + trusted.contentsSize);
        memcpy(entry.data(), header.data(), header.size());
        CheckFetchedFileInflating(remote, trusted, file.bytes.data(), uint32_t(file.bytes.size()),
                                  entry.data() + header.size(), file.arrived ? file.arrived->Finish() : std::nullopt);
        file.bytes.swap(entry);
        return;
    }
    // The local file is read, checked against its record and framed by the target's header.
    const FileMetainfo& source = *_plan.Source(file.localMatch);
    const std::vector<uint8_t> header = TargetLocalHeader(_plan.Target(file.localMatch), source);
    file.bytes.resize(header.size() + source.compressedSize);
    memcpy(file.bytes.data(), header.data(), header.size());
    ReadLocalEntryData(*file.localZip, source, file.bytes.data() + header.size());
}

void RemoteFetch::StoreHanded(Handed& file) const {
    UrlData& data = *file.data;
    const bool remote = file.providedIdx >= 0;
    // An inflated file is written as its target's entry, so it is recorded as that.
    const FileMetainfo& record = !remote        ? _plan.Target(file.localMatch)
                                 : file.inflate ? _plan.Target(_matchesOfRemote.at(file.providedIdx).front())
                                                : _plan.sources().provided[file.providedIdx];
    const HashDigest& hash = remote ? record.compressedHash : _plan.Source(file.localMatch)->compressedHash;
    const uint32_t offset = data.store->Append(file.bytes.data(), uint32_t(file.bytes.size()), record.internalAttribs,
                                               record.externalAttribs, hash, JournalLine::Later);
    if (remote) {
        data.stored[offset].providedIdx = file.providedIdx;
        data.stored[offset].inflated = file.inflate;
    } else {
        data.stored[offset].localMatch = file.localMatch;
    }
}

void RemoteFetch::SubmitLocalsBefore(UrlData& data, int providedIdx, const std::vector<uint8_t>& bytes, bool asTarget) {
    DirectTarget& direct = *data.direct;
    const int matchIdx = _matchesOfRemote[providedIdx].front();
    size_t at = direct.next;
    while (at < direct.remote.size() && !direct.remote[at]) at++;
    if (at == direct.remote.size() || direct.matchIds[at] != matchIdx ||
        (!asTarget && !FetchedAsTargetEntry(bytes, _plan.sources().provided[providedIdx], _plan.Target(matchIdx)))) {
        g_logger->infof("The download of %s arrives otherwise than %s needs it: it is repacked",
                        _plan.sources().provided[providedIdx].zipPath->abs.c_str(), direct.targetZip.c_str());
        direct.active = false;
        return;
    }
    for (; direct.next < at; direct.next++) SubmitLocal(data, direct.matchIds[direct.next]);
    direct.next = at + 1;
}

void RemoteFetch::SubmitTrailingLocals(UrlData& data) {
    DirectTarget& direct = *data.direct;
    for (size_t at = direct.next; at < direct.remote.size(); at++)
        if (direct.remote[at])
            return;
    for (; direct.next < direct.remote.size(); direct.next++) SubmitLocal(data, direct.matchIds[direct.next]);
}

std::shared_ptr<RawSourceFile> RemoteFetch::LocalZip(const std::string& path) {
    std::shared_ptr<RawSourceFile>& file = _localZips[path];
    if (!file)
        file = std::make_shared<RawSourceFile>(path);
    return file;
}

// The local file goes in its place among the downloads and is journaled like them.
void RemoteFetch::SubmitLocal(UrlData& data, int matchIdx) {
    const FileMetainfo& source = *_plan.Source(matchIdx);
    Handed file;
    file.data = &data;
    file.localMatch = matchIdx;
    file.localZip = LocalZip(source.zipPath->abs);
    data.localsSubmitted++;
    Hand(std::move(file), LocalFileHeader::SIZE + _plan.Target(matchIdx).filename.size() + source.compressedSize);
}

void RemoteFetch::Raise(const std::exception_ptr& failure) {
    _failureRaised = true;
    Rethrow(failure);
}

void RemoteFetch::KeepWritten() {
    // Sealed at once: a failure on a later URL cannot cost this one.
    for (auto& entry : _urls) {
        UrlData& data = entry.second;
        if (!data.kept && data.writtenCnt.load(std::memory_order_acquire) == data.totalCnt &&
            data.localsWritten.load(std::memory_order_acquire) == data.localsSubmitted)
            Keep(data);
    }
}

// Seals the URL's store file and records its files as the copies the matches that used them read.
void RemoteFetch::Keep(UrlData& data) {
    if (data.kept || !data.store)
        return;
    data.kept = true;
    const std::string kept = data.store->Seal();
    if (kept.empty())
        return;
    const Shared<PathAR> localZip = PathAR::FromAbs(kept, _plan.root());
    data.keptRel = localZip->rel;
    for (const auto& [offset, file] : data.stored) RecordKeptCopy(localZip, offset, file);
    _kept.zips.insert(kept);
    if (std::shared_ptr<WrittenDataReader> reader = data.store->ReaderOfWrittenData())
        _kept.readers[kept] = std::move(reader);
}

void RemoteFetch::RecordKeptCopy(const Shared<PathAR>& localZip, uint32_t offset, const StoredFile& file) {
    FileMetainfo copy;
    if (file.inflated) {
        // The target's stored entry, written from its trusted record.
        const FileMetainfo& target = _plan.Target(_matchesOfRemote.at(file.providedIdx).front());
        copy = target;
        copy.package = _plan.sources().provided[file.providedIdx].package;
        copy.byterange[1] = offset + uint32_t(LocalFileHeader::SIZE + target.filename.size()) + target.contentsSize;
    } else if (file.providedIdx >= 0) {
        copy = _plan.sources().provided[file.providedIdx];
        copy.byterange[1] = offset + (copy.byterange[1] - copy.byterange[0]);
    } else {
        // The source's data under the target's header, as it was written.
        const FileMetainfo& target = _plan.Target(file.localMatch);
        copy = *_plan.Source(file.localMatch);
        copy.filename = target.filename;
        copy.lastModTime = target.lastModTime;
        copy.gpbitFlag = target.gpbitFlag;
        copy.internalAttribs = target.internalAttribs;
        copy.externalAttribs = target.externalAttribs;
        copy.byterange[1] = offset + uint32_t(LocalFileHeader::SIZE + target.filename.size()) + copy.compressedSize;
    }
    copy.zipPath = localZip;
    copy.byterange[0] = offset;
    copy.location = FileLocation::Local;
    const int copyIdx = _kept.copies.size();
    _kept.copies.AppendFile(copy);
    if (file.providedIdx >= 0)
        for (int m : _matchesOfRemote[file.providedIdx]) _kept.copyOf[size_t(m)] = copyIdx;
    else
        _kept.copyOf[size_t(file.localMatch)] = copyIdx;
}

std::string RemoteFetch::SourceRootOf(const std::string& url) const {
    auto found = _urls.find(url);
    if (found == _urls.end() || url.size() <= found->second.remoteRel.size())
        return url;
    return url.substr(0, url.size() - found->second.remoteRel.size());
}

void RemoteFetch::Finish() {
    try {
        SubmitHanded();
    } catch (...) {
        Raise(std::current_exception());
    }
    if (std::exception_ptr failure = _pipeline.Drain())
        Raise(failure);
    KeepWritten();
}

void RemoteFetch::KeepAll(const ProgressCallback& verifyProgress) {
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

void RemoteFetch::KeepAfterStop() {
    // What was handed over before the stop is verified and kept too.
    std::exception_ptr handing;
    try {
        SubmitHanded();
    } catch (...) {
        handing = std::current_exception();
    }
    // Nothing is written any more once the pipeline has drained or failed.
    std::exception_ptr earlier = _pipeline.Drain();
    if (!earlier)
        earlier = handing;
    for (auto& entry : _urls) {
        try {
            Keep(entry.second);
        } catch (const std::exception& e) {
            // Left as part file and journal, which the next run seals.
            g_logger->warningf("Verified downloads of %s are left for the next run: %s", entry.first.c_str(), e.what());
        } catch (...) {
        }
    }
    // A file that failed before the stop would have stopped the download first.
    if (earlier && !_failureRaised)
        Raise(earlier);
}

}  // namespace

void DownloadRemoteFiles(const UpdatePlan& plan, const RemoteFetchSettings& settings, KeptDownloads& kept,
                         uint64_t& bytesReceived) {
    const ProgressCallback& downloadProgress = settings.downloadProgress;
    const ProgressCallback& verifyProgress = settings.verifyProgress;
    Downloader downloader(*settings.servers);
    downloader.SetUserAgent(settings.userAgent);
    downloader.SetMultipartBlocked(settings.blockMultipart);
    RemoteFetch fetch(plan, kept, *settings.executor);
    fetch.Enqueue(downloader);
    downloader.SetHandOverEndCallback([&fetch] { fetch.HandOverEnd(); });
    downloader.SetProgressCallback([&downloadProgress, &fetch](double fraction, const char* message) {
        fetch.SubmitHeldFilesQuietly();
        return downloadProgress ? downloadProgress(fraction, message) : 0;
    });
    try {
        try {
            // A source's failure that another source makes good is a warning; any other error is
            // written once caught.
            ErrorsHeldHere held;
            downloader.DownloadAll();
        } catch (const UrlFailed&) {
            throw;
        } catch (const ErrorException&) {
            // Held back while it could have been a source's failure; it is the run's own.
            Rethrow(std::current_exception());
        }
        fetch.Finish();
    } catch (const UrlFailed& failed) {
        bytesReceived += downloader.TotalBytesDownloaded();
        // Raises the source's wrong bytes instead, where a check failed before the answers did.
        fetch.KeepAfterStop();
        // The answers failed, not the bytes: the source is dropped like a mirror whose bytes were wrong.
        const std::string root = fetch.SourceRootOf(failed.url);
        SourceRejected rejected(root, formatMessage("Source %s failed: %s", root.c_str(), failed.what()));
        rejected.transient = failed.Transient();
        throw rejected;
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
