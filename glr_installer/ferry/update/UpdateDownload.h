#pragma once

// The fetching step of an update: the plan's remote files into the download store.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ferry/base/ProgressIndicator.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/update/UpdatePlan.h"

namespace Ferry {

class Executor;
class ServerRegistry;
class WrittenDataReader;

// What a fetch verified and kept: sealed zips of the download store, whose files the plan reads
// instead of the remote ones from then on.
struct KeptDownloads {
    Manifest copies;  // Local records of the files in the kept zips
    // By match, the index into `copies` of the copy it now reads; -1 where it reads what it did.
    std::vector<int> copyOf;
    std::set<std::string> zips;  // absolute paths
    // Readers of the kept zips sealed to be renamed into place, by path: what they read while the
    // zip was written is not read again.
    std::map<std::string, std::shared_ptr<WrittenDataReader>> readers;
};

struct RemoteFetchSettings {
    ProgressCallback downloadProgress;  // may be empty
    ProgressCallback verifyProgress;    // may be empty
    const char* userAgent = nullptr;
    bool blockMultipart = false;
    // Downloaded files are checked on its workers; the results are the same for any count.
    Executor* executor = nullptr;       // required
    ServerRegistry* servers = nullptr;  // required: what the downloads know of the servers
};

// Fetches every Remote source of the plan into the download store, each file verified against its
// target's record before it is written, and seals what arrived into `kept`, which holds it even
// when this throws. A mirror whose records or bytes do not fit the target's, or a source whose
// answers fail (an error status, a reset, an answer cut short or malformed, repeated time-outs,
// too slow), raises SourceRejected. Adds the bytes received to `bytesReceived`, even when it
// throws.
void DownloadRemoteFiles(const UpdatePlan& plan, const RemoteFetchSettings& settings, KeptDownloads& kept,
                         uint64_t& bytesReceived);

}  // namespace Ferry
