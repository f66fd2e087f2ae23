#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ferry/base/Hash.h"

// The remote side of checksummed zips (ferry/manifest/ChecksummedZip.h): it downloads, so it
// lives above both the manifest and the http layer.

namespace Ferry {

class Downloader;

// Learns each URL's stored digest from its first bytes; an all-zero digest where that failed
// (in the downloader's silent error mode). `downloader` must have nothing queued.
std::vector<HashDigest> GetHashesOfRemoteChecksummedZips(Downloader& downloader, const std::vector<std::string>& urls);

// Downloads every URL into outputPaths[i] unless a local candidate or an earlier URL has the same
// remote hash, each file as large as the downloader's open-range limit at most and written as it
// arrives. Result i is -1 when URL i was downloaded, otherwise the index of the reused source:
// 0..m-1 for localCandidates, m + j for URL j; outputPaths[i] then names that source's file.
std::vector<int32_t> DownloadChecksummedZips(Downloader& downloader, const std::vector<std::string>& urls,
                                             const std::vector<HashDigest>& remoteHashes,
                                             const std::vector<std::string>& localCandidates,
                                             std::vector<std::string>& outputPaths);

}  // namespace Ferry
