#include <minizip/unzip.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/http/Downloader.h"
#include "ferry/update/UpdateProcess.h"
#include "ferry/zip/CentralDirectory.h"
#include "ferry/zip/EntryHash.h"
#include "ferry/zip/ZipUtils.h"

namespace Ferry {

namespace {

constexpr int MAX_DOWNLOAD_ZIPS_PER_NAME = 100;

}  // namespace

// The remote files of one plan on their way into temporary zips: one zip per remote URL, its
// files back to back in the order the downloader delivers them, then a central directory.
class UpdateProcess::RemoteFetch {
public:
    explicit RemoteFetch(UpdateProcess& owner) : _owner(owner) {}

    // Queues every remote source of the plan once, however many targets use it.
    void Enqueue(Downloader& downloader);
    // Completes and checks every temporary zip; the plan then reads from them.
    void VerifyAll(const ProgressCallback& verifyProgress);
    // After a failure or a stop: removes the temporary zips and the directories made for them.
    void Abandon();
    uint64_t BytesNeeded() const { return _bytesNeeded; }

private:
    struct UrlData {
        PathAR localZip;
        StdioFileHolder file;
        int doneCnt = 0;
        int totalCnt = 0;
        std::map<uint32_t, int> offsetToProvided;  // offset in localZip -> index of the remote entry
    };

    PathAR ChooseTemporaryZip(const PathAR& remoteZip);
    void WriteFile(UrlData& data, int providedIdx, const void* buffer, uint32_t bytes);
    void Verify(UrlData& data);
    void CreateDirectoriesFor(const std::string& file);

    UpdateProcess& _owner;
    std::vector<std::string> _createdDirs;  // in the order made, parents first
    std::map<std::string, UrlData> _urls;
    std::map<int, std::vector<int>> _matchesOfRemote;  // provided index -> match indices
    std::set<std::string> _chosenNames;
    uint64_t _bytesNeeded = 0;  // local headers and compressed data of the files enqueued
};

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
        UrlData& data = _urls[remote.zipPath.abs];
        if (data.localZip.abs.empty())
            data.localZip = ChooseTemporaryZip(remote.zipPath);
        data.totalCnt++;
        _bytesNeeded += remote.byterange[1] - remote.byterange[0];
        UrlData* target = &data;
        downloader.EnqueueDownload(DownloadSource(remote.zipPath.abs, remote.byterange[0], remote.byterange[1]),
                                   [this, target, providedIdx](const void* buffer, uint32_t bytes) {
                                       WriteFile(*target, providedIdx, buffer, bytes);
                                   });
    }
}

// The first free "__download<k>__" name beside the remote zip's place, free both on disk and
// among the names this fetch already took.
PathAR UpdateProcess::RemoteFetch::ChooseTemporaryZip(const PathAR& remoteZip) {
    for (int k = 0; k < MAX_DOWNLOAD_ZIPS_PER_NAME; k++) {
        PathAR candidate =
            PathAR::FromRel(PrefixFile(remoteZip.rel, "__download" + std::to_string(k) + "__"), _owner._rootDir);
        if (!_chosenNames.count(candidate.abs) && !stdext::exists(candidate.abs)) {
            _chosenNames.insert(candidate.abs);
            return candidate;
        }
    }
    g_logger->errorf(lcFailure, "too many \"__download??__%s\" files", remoteZip.rel.c_str());
    return PathAR();
}

void UpdateProcess::RemoteFetch::WriteFile(UrlData& data, int providedIdx, const void* buffer, uint32_t bytes) {
    if (!data.file) {
        CreateDirectoriesFor(data.localZip.abs);
        data.file = StdioFileHolder(data.localZip.abs.c_str(), "wb");
    }
    const long offset = ftell(data.file);
    if (offset < 0)
        g_logger->errorf(lcFailure, "Failed to find the write position in file %s: %s", data.localZip.abs.c_str(),
                         strerror(errno));
    // Offsets in a zip are 32-bit: the remote zip was below 4 GiB, and so must its copy be.
    if (uint64_t(offset) + bytes > UINT32_MAX)
        g_logger->errorf(lcFailure, "File %s would grow to %llu bytes, past the 4 GiB a zip may hold",
                         data.localZip.abs.c_str(), (unsigned long long)(uint64_t(offset) + bytes));
    data.offsetToProvided[uint32_t(offset)] = providedIdx;
    if (fwrite(buffer, 1, bytes, data.file) != bytes)
        g_logger->errorf(lcFailure, "Failed to write file %s: %s", data.localZip.abs.c_str(), strerror(errno));
    if (++data.doneCnt == data.totalCnt && data.file.Close() != 0)
        g_logger->errorf(lcFailure, "Failed to write file %s: %s", data.localZip.abs.c_str(), strerror(errno));
}

void UpdateProcess::RemoteFetch::CreateDirectoriesFor(const std::string& file) {
    std::vector<std::string> missing;
    const std::string& root = _owner._rootDir;
    for (std::string dir = GetDirPath(file); dir.size() > root.size() && !stdext::exists(dir); dir = GetDirPath(dir))
        missing.push_back(dir);
    CreateDirectoriesForFile(file, root);
    _createdDirs.insert(_createdDirs.end(), missing.rbegin(), missing.rend());
}

void UpdateProcess::RemoteFetch::Abandon() {
    for (auto& entry : _urls) {
        UrlData& data = entry.second;
        data.file.Close();
        if (!data.localZip.abs.empty() && stdext::exists(data.localZip.abs))
            remove(data.localZip.abs.c_str());
    }
    // Deepest first; a directory that holds anything else stays.
    for (auto dir = _createdDirs.rbegin(); dir != _createdDirs.rend(); ++dir) rmdir(dir->c_str());
}

void UpdateProcess::RemoteFetch::VerifyAll(const ProgressCallback& verifyProgress) {
    double total = 1e-20, done = 0.0;
    for (const auto& entry : _urls) total += double(stdext::file_size(entry.second.localZip.abs));
    if (verifyProgress)
        verifyProgress(0.0, "Verifying started");
    for (auto& entry : _urls) {
        UrlData& data = entry.second;
        if (verifyProgress &&
            verifyProgress(done / total, formatMessage("Verifying \"%s\"...", data.localZip.rel.c_str()).c_str()))
            g_logger->errorf(lcUserInterrupt, "Interrupted by user");
        Verify(data);
        done += double(stdext::file_size(data.localZip.abs));
    }
    if (verifyProgress)
        verifyProgress(1.0, "Verifying finished");
}

// Adds the central directory, checks every file's compressed bytes against the manifest and
// points the matches that used the remote entry at the local copy.
void UpdateProcess::RemoteFetch::Verify(UrlData& data) {
    Manifest& provided = _owner._providedManifest;
    std::vector<FileAttribInfo> attribs;
    for (const auto& [offset, providedIdx] : data.offsetToProvided) {
        const FileMetainfo& remote = provided[providedIdx];
        attribs.push_back({offset, remote.externalAttribs, remote.internalAttribs});
    }
    minizipAddCentralDirectory(data.localZip.abs.c_str(), attribs);

    UnzFileIndexed reader;
    reader.Open(data.localZip.abs);
    for (const auto& [offset, providedIdx] : data.offsetToProvided) {
        FileMetainfo copy = provided[providedIdx];
        const uint32_t length = copy.byterange[1] - copy.byterange[0];
        reader.LocateByByterange(offset, offset + length);
        const HashDigest obtained = HashCurrentEntry(reader, true, false, data.localZip.abs, copy.filename).digest;
        if (obtained != copy.compressedHash)
            g_logger->errorf(lcFailure, "Hash of \"%s\" after download is %s instead of %s",
                             GetFullPath(copy.zipPath.abs, copy.filename).c_str(), obtained.Hex().c_str(),
                             copy.compressedHash.Hex().c_str());
        copy.zipPath = data.localZip;
        copy.byterange[0] = offset;
        copy.byterange[1] = offset + length;
        copy.location = FileLocation::Local;
        const int copyIdx = provided.size();
        provided.AppendFile(copy);
        for (int m : _matchesOfRemote[providedIdx]) _owner._matches[m].provided = ManifestIter(provided, copyIdx);
    }
    reader.Clear();
    // Counted as a local copy from now on, so old zips may be reduced in its favour.
    SyncFileToDisk(data.localZip.abs);
    _owner.AddManagedZip(data.localZip.abs, false);
}

uint64_t UpdateProcess::DownloadRemoteFiles(const ProgressCallback& downloadProgress,
                                            const ProgressCallback& verifyProgress, const char* userAgent,
                                            bool blockMultipart) {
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
        fetch.VerifyAll(verifyProgress);
    } catch (...) {
        fetch.Abandon();
        throw;
    }
    g_logger->infof("Received %llu bytes in %d requests for %llu bytes of files",
                    (unsigned long long)downloader.TotalBytesDownloaded(), downloader.RequestsSent(),
                    (unsigned long long)fetch.BytesNeeded());
    return downloader.TotalBytesDownloaded();
}

}  // namespace Ferry
