#pragma once

// A target zip whose remote files all come, in its order, from one URL that serves nothing else,
// and whose other files can be copied raw from local zips, is written into that URL's store file
// as the target itself: its local files go between the downloaded ones. The sealed store then
// holds exactly the target's entries, and the repack only renames it instead of writing the
// data a second time.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ferry/update/UpdatePlan.h"
#include "ferry/zip/ZipWriter.h"

namespace Ferry {

// One target zip being written into a URL's store file.
struct DirectTarget {
    std::string targetZip;      // absolute path
    std::vector<int> matchIds;  // the target zip's matches, in its order
    std::vector<bool> remote;   // per position: fetched from the URL, or copied from a local zip
    size_t next = 0;            // position of the next entry to go into the store
    // Cleared once a file arrives out of order or with another header than the target's: the
    // store is then an ordinary one, and the repack builds the target as it would anyway.
    bool active = true;
};

// The remote URLs whose store file can be written as their target zip, with the plan of each:
// those whose target takes at least as many bytes from the URL as from local zips.
std::map<std::string, DirectTarget> FindDirectTargets(const UpdatePlan& plan);

// The local header and name of the target's entry when its data is copied raw from `source`:
// the bytes the repacker would write for it.
std::vector<uint8_t> TargetLocalHeader(const FileMetainfo& target, const FileMetainfo& source);

// True when a fetched file (local header and data, as the downloader hands it over) goes into
// the store exactly as the target's entry: its header and attributes are the target's.
bool FetchedAsTargetEntry(const std::vector<uint8_t>& fetched, const FileMetainfo& remote, const FileMetainfo& target);

// Reads the compressed data of the local record `source` from its zip into `data`, checking that
// the zip still holds what the analysis found there (its local header frames the data and the
// data's hash is the record's).
void ReadLocalEntryData(const RawSourceFile& file, const FileMetainfo& source, uint8_t* data);

}  // namespace Ferry
