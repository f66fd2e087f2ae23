#pragma once

// Fetching the signatures of release files from the server that publishes them.

#include <cstdint>
#include <string>

#include "ferry/base/ProgressIndicator.h"
#include "state/ReleaseDigests.h"

namespace Actions {

// The configuration the official server publishes now, as far as a self-update needs it.
struct AcceptedRelease {
    uint64_t number = 0;
    ReleaseDigests digests;
};
// Downloads the configuration and checks it as ReadConfigFile does (signature, release number,
// contents), writing nothing. Defined with ReadConfigFile.
AcceptedRelease FetchAcceptedRelease(Ferry::ProgressIndicator* progress);

// The text at url + ".sig"; fails with "Signature of URL is missing (...)" when it cannot be had.
std::string DownloadSignature(const std::string& url, Ferry::ProgressIndicator* progress);

// Checks `path`'s bytes, the file fetched from `url`, against the signature published beside
// it. Does nothing, and downloads nothing, without a release key.
void CheckDownloadedFileSignature(const std::string& url, const std::string& path, Ferry::ProgressIndicator* progress);

}  // namespace Actions
