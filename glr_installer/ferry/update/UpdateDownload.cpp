#include <minizip/unzip.h>

#include <cerrno>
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

// One remote zip taking part: its needed files go back to back into one temporary local zip.
struct UrlData {
    PathAR localZip;
    StdioFileHolder file;
    int doneCnt = 0;
    int totalCnt = 0;
    std::map<uint32_t, int> offsetToProvided;  // offset in localZip -> index of the remote entry
};

}  // namespace

uint64_t UpdateProcess::DownloadRemoteFiles(const ProgressCallback& downloadProgress,
                                            const ProgressCallback& verifyProgress, const char* userAgent,
                                            bool blockMultipart) {
    Downloader downloader;
    downloader.SetUserAgent(userAgent);
    downloader.SetMultipartBlocked(blockMultipart);

    std::map<std::string, UrlData> urls;
    std::map<int, std::vector<int>> matchesOfRemote;  // provided index -> match indices
    std::set<std::string> chosenNames;

    for (int m = 0; m < MatchCount(); m++) {
        const ManifestIter& source = _matches[m].provided;
        if (!source || source->location != FileLocation::Remote)
            continue;
        int providedIdx = source.index();
        std::vector<int>& users = matchesOfRemote[providedIdx];
        users.push_back(m);
        if (users.size() > 1)
            continue;  // fetched once however many targets use it

        const FileMetainfo& remote = _providedManifest[providedIdx];
        const std::string url = remote.zipPath.abs;
        UrlData& data = urls[url];
        if (data.localZip.abs.empty()) {
            for (int k = 0; k < MAX_DOWNLOAD_ZIPS_PER_NAME && data.localZip.abs.empty(); k++) {
                PathAR candidate =
                    PathAR::FromRel(PrefixFile(remote.zipPath.rel, "__download" + std::to_string(k) + "__"), _rootDir);
                if (!chosenNames.count(candidate.abs) && !stdext::exists(candidate.abs))
                    data.localZip = candidate;
            }
            if (data.localZip.abs.empty())
                g_logger->errorf(lcFailure, "too many \"__download??__%s\" files", remote.zipPath.rel.c_str());
            chosenNames.insert(data.localZip.abs);
        }
        data.totalCnt++;
        UrlData* target = &data;
        const std::string rootDir = _rootDir;
        downloader.EnqueueDownload(DownloadSource(url, remote.byterange[0], remote.byterange[1]),
                                   [target, providedIdx, rootDir](const void* buffer, uint32_t bytes) {
                                       if (!target->file) {
                                           CreateDirectoriesForFile(target->localZip.abs, rootDir);
                                           target->file = StdioFileHolder(target->localZip.abs.c_str(), "wb");
                                       }
                                       long offset = ftell(target->file);
                                       FERRY_ASSERT(offset >= 0);
                                       target->offsetToProvided[uint32_t(offset)] = providedIdx;
                                       size_t written = fwrite(buffer, 1, bytes, target->file);
                                       if (written != bytes)
                                           g_logger->errorf(lcFailure, "Failed to write file %s: %s",
                                                            target->localZip.abs.c_str(), strerror(errno));
                                       if (++target->doneCnt == target->totalCnt && target->file.Close() != 0)
                                           g_logger->errorf(lcFailure, "Failed to write file %s: %s",
                                                            target->localZip.abs.c_str(), strerror(errno));
                                   });
    }

    downloader.SetProgressCallback([&downloadProgress](double fraction, const char* message) {
        return downloadProgress ? downloadProgress(fraction, message) : 0;
    });
    downloader.DownloadAll();

    double total = 1e-20, done = 0.0;
    for (const auto& entry : urls) total += double(stdext::file_size(entry.second.localZip.abs));
    if (verifyProgress)
        verifyProgress(0.0, "Verifying started");

    for (auto& [url, data] : urls) {
        if (verifyProgress &&
            verifyProgress(done / total, formatMessage("Verifying \"%s\"...", data.localZip.rel.c_str()).c_str()))
            g_logger->errorf(lcUserInterrupt, "Interrupted by user");

        std::vector<FileAttribInfo> attribs;
        for (const auto& [offset, providedIdx] : data.offsetToProvided) {
            const FileMetainfo& remote = _providedManifest[providedIdx];
            attribs.push_back({offset, remote.externalAttribs, remote.internalAttribs});
        }
        minizipAddCentralDirectory(data.localZip.abs.c_str(), attribs);

        UnzFileIndexed reader;
        reader.Open(data.localZip.abs);
        for (const auto& [offset, providedIdx] : data.offsetToProvided) {
            FileMetainfo copy = _providedManifest[providedIdx];
            uint32_t length = copy.byterange[1] - copy.byterange[0];
            reader.LocateByByterange(offset, offset + length);
            HashDigest obtained = HashCurrentEntry(reader, true, false, data.localZip.abs, copy.filename).digest;
            if (obtained != copy.compressedHash)
                g_logger->errorf(lcFailure, "Hash of \"%s\" after download is %s instead of %s",
                                 GetFullPath(copy.zipPath.abs, copy.filename).c_str(), obtained.Hex().c_str(),
                                 copy.compressedHash.Hex().c_str());
            copy.zipPath = data.localZip;
            copy.byterange[0] = offset;
            copy.byterange[1] = offset + length;
            copy.location = FileLocation::Local;
            int copyIdx = _providedManifest.size();
            _providedManifest.AppendFile(copy);
            for (int m : matchesOfRemote[providedIdx]) _matches[m].provided = ManifestIter(_providedManifest, copyIdx);
        }
        reader.Clear();
        // Counted as a local copy from now on, so old zips may be reduced in its favour.
        SyncFileToDisk(data.localZip.abs);
        AddManagedZip(data.localZip.abs, false);
        done += double(stdext::file_size(data.localZip.abs));
    }

    if (verifyProgress)
        verifyProgress(1.0, "Verifying finished");
    return downloader.TotalBytesDownloaded();
}

}  // namespace Ferry
