// The remote side of checksummed zips: learning digests from the first bytes of remote files,
// and downloading each distinct remote file once.
#include "ferry/update/ChecksummedZipRemote.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ferry/base/AtomicFile.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/http/Downloader.h"
#include "ferry/manifest/ChecksummedZip.h"

namespace Ferry {

namespace {

// The first bytes of a checksummed zip hold its stored digest.
constexpr uint32_t DOWNLOADED_BYTES = 128;

bool IsLowerHexDigit(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool IsZero(const HashDigest& digest) {
    HashDigest zero;
    zero.Clear();
    return digest == zero;
}

// The digest stored in the first bytes of a checksummed zip; zero when it is not there whole.
HashDigest FindStoredDigest(const std::vector<uint8_t>& buffer) {
    HashDigest digest;
    digest.Clear();
    const uint8_t* prefix = reinterpret_cast<const uint8_t*>(CHECKSUMMED_HASH_PREFIX);
    const uint8_t* found = std::search(buffer.data(), buffer.data() + buffer.size(), prefix, prefix + HASH_PREFIX_LEN);
    const size_t p = size_t(found - buffer.data());
    if (found == buffer.data() + buffer.size() || p + HASH_PREFIX_LEN + HASH_SIZE >= buffer.size())
        return digest;
    const uint8_t* hex = found + HASH_PREFIX_LEN;
    if (!std::all_of(hex, hex + HASH_SIZE, IsLowerHexDigit))
        return digest;
    digest.Parse(std::string(hex, hex + HASH_SIZE).c_str());
    return digest;
}

// A download's file is written under a temporary name and renamed when it is complete, so that
// a failed or interrupted download never leaves a truncated archive under the final name.
struct PendingFile {
    explicit PendingFile(const std::string& finalPath) : file(finalPath, finalPath + ".tmp") {}
    AtomicFile file;
    bool delivered = false;
};

// Closes every file; complete ones take their final names, the others are removed.
void FinishFiles(std::vector<std::unique_ptr<PendingFile>>& pending) {
    for (auto& entry : pending) {
        if (entry->file.fd() < 0)
            continue;
        bool closed = entry->file.Close() == 0;
        if (entry->delivered && closed) {
            entry->file.Commit();
        } else {
            entry->file.Discard();
            if (entry->delivered)
                g_logger->errorf(lcCantOpenFile, "Failed to write file \"%s\"", entry->file.temporaryPath().c_str());
        }
    }
}

}  // namespace

std::vector<HashDigest> GetHashesOfRemoteChecksummedZips(Downloader& downloader, const std::vector<std::string>& urls) {
    std::vector<std::vector<uint8_t>> buffers(urls.size());
    for (size_t i = 0; i < urls.size(); i++) {
        std::vector<uint8_t>* buffer = &buffers[i];
        const std::string& url = urls[i];
        downloader.EnqueueDownload(DownloadSource(url, 0, DOWNLOADED_BYTES), [buffer, &url](const void* data,
                                                                                            uint32_t size) {
            if (size != DOWNLOADED_BYTES)
                g_logger->errorf(lcFailure, "Got %u bytes of the first %u of %s", size, DOWNLOADED_BYTES, url.c_str());
            const uint8_t* bytes = static_cast<const uint8_t*>(data);
            buffer->assign(bytes, bytes + size);
        });
    }
    downloader.DownloadAll();

    std::vector<HashDigest> results(urls.size());
    for (size_t i = 0; i < urls.size(); i++) results[i] = FindStoredDigest(buffers[i]);
    return results;
}

std::vector<int32_t> DownloadChecksummedZips(Downloader& downloader, const std::vector<std::string>& urls,
                                             const std::vector<HashDigest>& remoteHashes,
                                             const std::vector<std::string>& localCandidates,
                                             std::vector<std::string>& outputPaths) {
    const size_t n = urls.size();
    FERRY_ASSERT(remoteHashes.size() == n);
    FERRY_ASSERT(outputPaths.size() == n);
    const size_t m = localCandidates.size();
    std::vector<HashDigest> localHashes;
    for (const std::string& candidate : localCandidates)
        localHashes.push_back(GetHashOfChecksummedZip(candidate.c_str()));

    std::vector<int32_t> results(n, -1);
    for (size_t j = 0; j < n; j++) {
        if (IsZero(remoteHashes[j]))
            continue;
        for (size_t k = 0; k < m + j; k++) {
            const HashDigest& known = k < m ? localHashes[k] : remoteHashes[k - m];
            if (known != remoteHashes[j])
                continue;
            results[j] = int32_t(k);
            outputPaths[j] = k < m ? localCandidates[k] : outputPaths[k - m];
            break;
        }
    }

    std::vector<std::unique_ptr<PendingFile>> pending;
    try {
        for (size_t j = 0; j < n; j++) {
            if (results[j] != -1)
                continue;
            auto entry = std::make_unique<PendingFile>(outputPaths[j]);
            if (int error = entry->file.Create())
                g_logger->errorf(lcCantOpenFile, "Failed to open file \"%s\" (%s)", entry->file.temporaryPath().c_str(),
                                 OpenFailureText(error).c_str());
            PendingFile* target = entry.get();
            pending.push_back(std::move(entry));
            // Written as it arrives: a file as large as the downloader's limit is never held whole.
            downloader.EnqueueStreamedDownload(
                DownloadSource(urls[j]),
                [target](const void* data, uint32_t size) {
                    if (int error = target->file.Write(data, size))
                        g_logger->errorf(lcFailure, "Failed to write file %s (%s)",
                                         target->file.temporaryPath().c_str(), SystemErrorText(error).c_str());
                },
                [target] { target->delivered = true; });
        }
        downloader.DownloadAll();
    } catch (...) {
        try {
            FinishFiles(pending);
        } catch (const ErrorException&) {
            // The first error is the one to report.
        }
        throw;
    }
    FinishFiles(pending);
    return results;
}

}  // namespace Ferry
