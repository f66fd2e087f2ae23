#pragma once

// A whole update from a request and a set of callbacks, and the steps of it that a caller running
// them apart (the installer, whose pages show each one) takes one by one.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ferry/base/Logging.h"
#include "ferry/base/ProgressIndicator.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/update/FinishUpdate.h"
#include "ferry/update/RetryPolicy.h"
#include "ferry/update/UpdateProcess.h"

namespace Ferry {

class Executor;
class ServerRegistry;

// The plan's target files by where their source lies, with their compressed sizes.
struct PlanSizes {
    struct Part {
        int files = 0;
        uint64_t bytes = 0;
    };
    Part inPlace;  // already where the target wants them
    Part local;    // copied from other local archives or kept downloads
    Part remote;   // to download
    Part missing;  // without a source
};
PlanSizes SizesOf(const UpdateProcess& process);
// What the repacked archives hold: the compressed sizes of all target files.
uint64_t TargetBytes(const Manifest& target);
// What the download fetches: each remote byte range of the plan once, however many targets use it.
uint64_t BytesToDownload(const UpdateProcess& process);
// "a.pk4||x, b.pk4||y, ..." for the target files without a source, the first few by name.
std::string MissingFileNames(const UpdateProcess& process);
// The error once every source of some file failed: each one tried, and why, in order.
std::string NoSourceLeftMessage(const std::vector<std::string>& failures);

// Asked when a rejected source leaves files that no other source of the plan has: returns the
// process to go on with, planned from other sources (a caller that holds manifests of other
// mirrors), or null when there is none. `rejectedRoots` are the base URLs of every source
// rejected so far and `failures` why, in the same order.
using MoreSources = std::function<UpdateProcess*(const std::vector<std::string>& rejectedRoots,
                                                 const std::vector<std::string>& failures)>;

struct FetchOptions {
    // May be empty. A nonzero answer stops the fetch (ErrorException lcUserInterrupt): it is also
    // asked before each attempt, during the pauses between them and once all arrived.
    ProgressCallback downloadProgress;
    ProgressCallback verifyProgress;  // may be empty
    std::string userAgent;
    bool blockMultipart = false;
    RetryPolicy retry = DefaultRetryPolicy();
};

// Fetches the remote files of the plan of `process`. A source whose answers failed in a way that
// may pass by itself (a reset, an answer cut short, a 5xx, 408, 429) is asked again for what is
// still missing, after each pause of `options.retry` in turn, with one warning per source. A
// source that is rejected (bytes that do not prove the target's records, answers that fail, and
// fail again after the retries) is dropped with a warning and its files planned from the other
// sources, then from those `moreSources` offers, which replaces `process`; when none is left, the
// error names every source dropped and why. What was verified stays kept whatever ends it.
// Returns the bytes received over all attempts.
uint64_t FetchWithFailover(UpdateProcess*& process, const FetchOptions& options, const MoreSources& moreSources = {});

// The fetch was stopped on request (a Cancel, a stop signal): what it verified until then is
// kept for the next run. Code lcUserInterrupt, the stop's own message.
class DownloadStopped : public ErrorException {
public:
    DownloadStopped(const ErrorException& stop, uint64_t keptBytes_) : ErrorException(stop), keptBytes(keptBytes_) {}
    // Of verified downloads that the plan now reads: what this run and earlier ones kept.
    uint64_t keptBytes;
};
// "Interrupted: 12.4 MB downloaded are kept".
std::string InterruptedMessage(uint64_t keptBytes);

// A phase's progress display, which ends when it is destroyed.
class PhaseProgress {
public:
    virtual ~PhaseProgress() = default;
    virtual ProgressCallback Callback() = 0;
};

// The archives and manifests an update works from, once its root is locked.
struct UpdateSources {
    Manifest target;
    Manifest provided;                  // the providers' records, rooted at their base URLs
    std::set<std::string> managedZips;  // absolute paths, beside the target's own zips
};

struct UpdateRequest {
    std::string root;  // canonical
    UpdateType type = UpdateType::SameContents;
    bool blockMultipart = false;
    Executor* executor = nullptr;       // required: the one set of workers of the update
    ServerRegistry* servers = nullptr;  // required: what the downloads know of the servers
    std::string userAgent;
    std::string manifestPath;  // where the installed manifest is written
    RetryPolicy retry = DefaultRetryPolicy();
};

struct UpdateCallbacks {
    // Reads the target and the providers' manifests; called under the root's lock. Required.
    std::function<UpdateSources()> sources;
    // The records of the archives below the root, once it is cleaned up; `managed` are those the
    // update may rewrite, which must be understood. Empty: none.
    std::function<Manifest(const std::set<std::string>& managed, const Manifest& target)> localSources;
    // The plan, before anything is fetched.
    std::function<void(const UpdateProcess&)> planned;
    // One line of the run's account: "Resuming: ...", how long each phase took.
    std::function<void(const std::string&)> line;
    // The display of one phase ("Downloading", "Verifying", "Repacking"); null or empty: none.
    std::function<std::unique_ptr<PhaseProgress>(const char* stage, uint64_t totalBytes)> progress;
    MoreSources moreSources;
};

struct UpdateResult {
    Manifest installed;
    uint64_t bytesReceived = 0;
};

// Plans the update of `root` (canonical) from the target, the provided records (the root's own
// and the providers') and the downloads earlier runs kept, recovered first; `managed` are the
// zips it may rewrite or delete besides the target's. Whether every target file found a source
// is the process's PlanComplete().
std::unique_ptr<UpdateProcess> PlanUpdate(const std::string& root, Manifest target, Manifest provided,
                                          const std::set<std::string>& managed, UpdateType type, Executor& executor,
                                          ServerRegistry& servers);

// The steps of RunUpdate after the plan, for a caller that takes them one at a time (the installer
// shows each on a page of its own); each gives its account through `callbacks.line`.
// Fetches with failover ("Downloaded ... in ..."); returns the bytes received. A stop asked
// through the download's progress raises DownloadStopped.
uint64_t FetchStep(UpdateProcess*& process, const UpdateRequest& request, const UpdateCallbacks& callbacks);
// Repacks ("Repacked ... in ..."). The reduced copies of old zips are dropped: finishing cleans up.
void RepackStep(UpdateProcess& process, const UpdateCallbacks& callbacks);

// Locks the root, cleans up what an interrupted run left, plans the update from the local
// archives, the kept downloads and the providers, fails naming the files no source has, fetches
// with failover, repacks and finishes.
UpdateResult RunUpdate(const UpdateRequest& request, const UpdateCallbacks& callbacks);

}  // namespace Ferry
