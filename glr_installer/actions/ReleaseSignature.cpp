/*
 * Fetches the signature published beside a release file and checks the downloaded bytes against
 * it. CheckDownloadedFileSignature gets the text from DownloadSignature before it reads the file,
 * so a missing signature fails first.
 */
#include "actions/ReleaseSignature.h"

#include <vector>

#include "actions/InstallerDownloader.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/http/WholeFileLimits.h"
#include "state/ReleaseKey.h"

using Ferry::g_logger;

namespace Actions {

std::string DownloadSignature(const std::string& url, Ferry::ProgressIndicator* progress) {
    const std::string signatureUrl = url + Ferry::SIGNATURE_SUFFIX;
    std::string text;
    try {
        Downloader downloader(progress);
        downloader.SetOpenRangeLimit(Ferry::MAX_SIGNATURE_FILE_BYTES);
        // Data may come in several pieces, so each is appended.
        downloader.EnqueueDownload(Ferry::DownloadSource(signatureUrl), [&text](const void* data, uint32_t size) {
            text.append(static_cast<const char*>(data), size);
        });
        downloader.DownloadAll();
    } catch (const Ferry::ErrorException& e) {
        // A stop by the user keeps its own code; wrapped as a refused signature, it would lose it.
        if (e.code == Ferry::lcUserInterrupt)
            throw;
        // The inner text is quoted so that FactsOfText can still find its curl or HTTP number.
        g_logger->errorf(Ferry::lcSignatureRefused, "Signature of %s is missing (%s)", url.c_str(), e.what());
    }
    return text;
}

void CheckDownloadedFileSignature(const std::string& url, const std::string& path, Ferry::ProgressIndicator* progress) {
    if (!ReleaseKey())
        return;
    std::string signature = DownloadSignature(url, progress);
    std::vector<uint8_t> data = Ferry::ReadWholeFile(path);
    CheckReleaseSignature(url, data.data(), data.size(), signature);
    g_logger->infof("Signature of %s holds", url.c_str());
}

}  // namespace Actions
