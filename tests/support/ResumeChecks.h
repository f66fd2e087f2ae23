#pragma once

// What a stopped update kept for the next run, and what the next run fetched: the checks that
// nothing verified is fetched twice.
//
//   std::set<std::string> kept = KeptDownloadHashes(root);          // after the stopped run
//   ... rerun ...
//   FetchedFiles fetched = FilesRequested(nginx.Requests(), remoteManifest);
//   EXPECT_EQ(Refetched(fetched, kept), std::vector<std::string>());

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ferry/manifest/Manifest.h"
#include "support/HttpServers.h"

namespace testing_support {

// The compressed hashes of the verified files in the download store below `root`: the journals'
// records and the files of the kept zips, read without changing anything.
std::set<std::string> KeptDownloadHashes(const std::string& root);
// Their bytes (local headers and data).
uint64_t KeptDownloadBytes(const std::string& root);

struct FetchedFile {
    std::string place;  // URL path || file name
    std::string compressedHash;
    uint64_t bytes;
};

// The remote files (records of `remote`, whose zip paths are URLs) whose bytes the requests
// asked for, each once.
std::vector<FetchedFile> FilesRequested(const std::vector<HttpRequestRecord>& requests, const Ferry::Manifest& remote);

// The places of fetched files whose data was kept already.
std::vector<std::string> Refetched(const std::vector<FetchedFile>& fetched, const std::set<std::string>& kept);

}  // namespace testing_support
