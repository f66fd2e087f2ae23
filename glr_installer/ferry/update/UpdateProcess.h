#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ferry/base/ProgressIndicator.h"
#include "ferry/http/ServerRegistry.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/update/UpdatePlan.h"

namespace Ferry {

class Executor;
class WrittenDataReader;

class SourceRejected;

// What becomes of the files of old zips that no target zip holds once the old zip is deleted.
enum class OldFiles {
    KeepReduced,  // saved into "__reduced__" copies, listed as Reduced in the provided manifest
    // Deleted with their zip, for a caller that cleans up right after the repack: the reduced
    // copies would be written, flushed to disk and deleted unread.
    Drop,
};

// One update carried through its steps for a caller that holds it between them (the installer,
// from the evaluation of a version to its installation): the sources, then the plan made from
// them (UpdatePlan), which each fetch replaces by one reading what it kept, and the repack by the
// sources the installation now has. Use: Init, AddManagedZip..., DevelopPlan, then optionally
// DownloadRemoteFiles and RepackZips, then GetProvidedManifest.
class UpdateProcess {
public:
    struct Match {
        ManifestIter target;    // into GetTargetManifest()
        ManifestIter provided;  // into GetProvidedManifest(); empty when no source exists
    };

    UpdateProcess();
    ~UpdateProcess();
    UpdateProcess(const UpdateProcess&) = delete;
    UpdateProcess& operator=(const UpdateProcess&) = delete;

    // Takes both manifests (moved in where the caller no longer needs them); the target is
    // re-rooted into rootDir, and its zips become managed.
    void Init(Manifest target, Manifest provided, const std::string& rootDir);
    // A zip the update may rewrite or delete; zips outside the managed set are never written.
    // Before DevelopPlan.
    void AddManagedZip(const std::string& zipPath, bool relative);
    // Verified downloads an interrupted run kept (AnalyzeKeptDownloads): local sources like any
    // other, so only the rest is fetched. The kept zips the plan reads from become managed, for
    // repacking to consume. After Init, before DevelopPlan.
    void AddKeptDownloads(const Manifest& kept);
    // True when every target file found a source.
    bool DevelopPlan(UpdateType type);
    // What the last DevelopPlan returned; false before it.
    bool PlanComplete() const { return _plan && _plan->complete(); }
    // Bytes of kept downloads that the plan reads instead of fetching them.
    uint64_t ResumedBytes() const { return _plan ? _plan->ResumedBytes() : 0; }

    int MatchCount() const { return static_cast<int>(_matches.size()); }
    const Match& GetMatch(int index) const { return _matches[size_t(index)]; }
    const Manifest& GetProvidedManifest() const { return Sources().provided; }
    const Manifest& GetTargetManifest() const { return Sources().target; }
    const std::set<std::string>& GetManagedZips() const { return Sources().managedZips; }
    const std::string& GetRootDir() const { return Sources().root; }
    const PlanSources& Sources() const { return _plan ? _plan->sources() : _sources; }

    // Fetches every Remote source into the download store, each file verified against its
    // target's record before it is written; the plan then reads the kept zips. Sources that fail
    // are dropped as FetchWithFailover (RunUpdate.h) does, with no sources beyond this plan's.
    // Returns the bytes received. Either callback may be empty.
    uint64_t DownloadRemoteFiles(const ProgressCallback& downloadProgress, const ProgressCallback& verifyProgress,
                                 const char* userAgent, bool blockMultipart);
    // One attempt at it (DownloadRemoteFiles of UpdateDownload.h): after a failure or a stop too,
    // the plan reads what was kept until then. Adds the bytes received to `bytesReceived`.
    void FetchOnce(const ProgressCallback& downloadProgress, const ProgressCallback& verifyProgress,
                   const char* userAgent, bool blockMultipart, uint64_t& bytesReceived);
    // Records the rejection, drops every remote record of the rejected source and plans again;
    // false, with the plan as it was, when the plan would be incomplete.
    bool ReplanWithout(const SourceRejected& rejected);
    // Base URLs of the mirrors rejected by DownloadRemoteFiles so far, in order: a caller with
    // other manifests of the same versions may turn to them.
    const std::vector<std::string>& RejectedSources() const { return _rejectedSources; }
    // Why each of them was dropped, in the same order.
    const std::vector<std::string>& SourceFailures() const { return _sourceFailures; }
    // Downloaded files are checked, and zips repacked and read back, on the executor's workers
    // (without one, on one of the update's own with a worker per hardware thread); the results
    // are the same for any count. It must outlive the update.
    void SetExecutor(Executor& executor) { _executor = &executor; }
    Executor& executor() const;
    // What the caller's other downloads learned about the servers, and their certificates; until
    // set, the update keeps its own.
    void SetServers(ServerRegistry& servers) { _servers = &servers; }
    // Builds the target zips from local sources and rewrites the provided manifest.
    void RepackZips(const ProgressCallback& progress, OldFiles oldFiles = OldFiles::KeepReduced);

private:
    void SetPlan(UpdatePlan plan);

    // First: what runs on it goes before it; made when none was given.
    mutable std::unique_ptr<Executor> _ownExecutor;
    PlanSources _sources;             // while there is no plan
    std::optional<UpdatePlan> _plan;  // holds the sources while there is one
    std::vector<Match> _matches;      // of _plan
    // Of the kept downloads sealed in this run that are to be renamed into place, by path.
    std::map<std::string, std::shared_ptr<WrittenDataReader>> _readersOfKept;
    std::vector<std::string> _rejectedSources;
    std::vector<std::string> _sourceFailures;
    mutable Executor* _executor = nullptr;
    ServerRegistry _ownServers;
    ServerRegistry* _servers = &_ownServers;
};

}  // namespace Ferry
