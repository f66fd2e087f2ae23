#pragma once

// Fetching the signatures of release files from the server that publishes them.

#include <string>

#include "ferry/base/ProgressIndicator.h"

namespace Actions {

// The text at url + ".sig"; fails with "Signature of URL is missing (...)" when it cannot be had.
std::string DownloadSignature(const std::string& url, Ferry::ProgressIndicator* progress);

// Checks `path`'s bytes, the file fetched from `url`, against the signature published beside
// it. Does nothing, and downloads nothing, without a release key.
void CheckDownloadedFileSignature(const std::string& url, const std::string& path, Ferry::ProgressIndicator* progress);

}  // namespace Actions
