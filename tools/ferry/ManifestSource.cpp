/*
 * Loads a manifest from disk or from a server through one path: a URL is first streamed into a
 * file of the temporary directory, then that file is read just as a local one would be. The
 * directory object owns the names it hands out and deletes those files when it is destroyed.
 */
#include "ManifestSource.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "Commands.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/http/Downloader.h"
#include "ferry/http/WholeFileLimits.h"

const char* const USER_AGENT = "ferry/" FERRY_TOOL_VERSION;

TempDir::TempDir() {
    const char* tmp = getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ferry_update_XXXXXX";
    // Replaces the six X in pattern itself, which then holds the real path.
    if (!mkdtemp(pattern.data()))
        Ferry::g_logger->errorf("Failed to create a temporary directory");
    _path = pattern;
}

TempDir::~TempDir() {
    // The files go first because rmdir only removes an empty directory.
    for (const std::string& file : _files) remove(file.c_str());
    rmdir(_path.c_str());
}

// Only reserves a name, numbered by the count so far: "0.iniz", then "1.ini". The caller creates
// the file.
std::string TempDir::NewFile(const std::string& suffix) {
    _files.push_back(_path + "/" + std::to_string(_files.size()) + suffix);
    return _files.back();
}

Ferry::Manifest LoadManifest(const std::string& source, const std::string& root, TempDir& temp,
                             Ferry::ServerRegistry& servers) {
    std::string path = source;
    if (Ferry::PathAR::IsHttp(source)) {
        path = temp.NewFile(source.back() == 'z' ? ".iniz" : ".ini");
        Ferry::StdioFileHolder out(path.c_str(), "wb");
        Ferry::Downloader downloader(servers);
        downloader.SetUserAgent(USER_AGENT);
        // Written as it arrives, up to what a manifest may hold.
        downloader.SetOpenRangeLimit(Ferry::MAX_MANIFEST_FILE_BYTES);
        downloader.EnqueueStreamedDownload(
            Ferry::DownloadSource(source),
            [&](const void* data, uint32_t bytes) {
                if (fwrite(data, 1, bytes, out) != bytes)
                    Ferry::g_logger->errorf("Failed to write file %s (%s)", path.c_str(),
                                            Ferry::SystemErrorText(errno).c_str());
            },
            [] {});
        downloader.DownloadAll();
        // Must come before the manifest is read: closing flushes what is still buffered, and a
        // full disk may show only here.
        if (out.Close() != 0)
            Ferry::g_logger->errorf("Failed to write file %s (%s)", path.c_str(),
                                    Ferry::SystemErrorText(errno).c_str());
    }
    Ferry::Manifest manifest;
    manifest.ReadFromIniFile(path.c_str(), root);
    return manifest;
}
