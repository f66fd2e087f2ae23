#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ferry/base/ProgressIndicator.h"
#include "ferry/manifest/Manifest.h"

namespace Ferry {

class WrittenDataReader;

struct SourceRejected;

// How strictly a source must equal its target.
enum class UpdateType : uint32_t {
    SameContents = 0,  // same contents hash; compressed bytes may differ
    BitwiseExact = 1,  // same contents and compressed hash: zips come out byte-identical
};

// What becomes of the files of old zips that no target zip holds once the old zip is deleted.
enum class OldFiles {
    KeepReduced,  // saved into "__reduced__" copies, listed as Reduced in the provided manifest
    // Deleted with their zip, for a caller that cleans up right after the repack: the reduced
    // copies would be written, flushed to disk and deleted unread.
    Drop,
};

// Turns an installation into another version: plans every target file from the cheapest
// source with the same contents, fetches the remote ones into temporary zips and assembles
// the target zips from local data. Use: Init, AddManagedZip..., DevelopPlan, then optionally
// DownloadRemoteFiles and RepackZips, then GetProvidedManifest.
class UpdateProcess {
public:
    struct Match {
        ManifestIter target;    // into _targetManifest
        ManifestIter provided;  // into _providedManifest; empty when no source exists
    };
    class Repacker;
    class RemoteFetch;

    UpdateProcess();
    ~UpdateProcess();
    UpdateProcess(const UpdateProcess&) = delete;
    UpdateProcess& operator=(const UpdateProcess&) = delete;

    // Takes both manifests (moved in where the caller no longer needs them); the target is
    // re-rooted into rootDir, and its zips become managed.
    void Init(Manifest target, Manifest provided, const std::string& rootDir);
    // A zip the update may rewrite or delete; zips outside the managed set are never written.
    void AddManagedZip(const std::string& zipPath, bool relative);
    // Verified downloads an interrupted run kept (AnalyzeKeptDownloads): local sources like any
    // other, so only the rest is fetched. The kept zips the plan reads from become managed, for
    // repacking to consume. After Init, before DevelopPlan.
    void AddKeptDownloads(const Manifest& kept);
    // True when every target file found a source.
    bool DevelopPlan(UpdateType type);
    // Bytes of kept downloads (local headers and data, as fetching would bring them) that the
    // plan reads instead of fetching them.
    uint64_t ResumedBytes() const;

    int MatchCount() const { return static_cast<int>(_matches.size()); }
    const Match& GetMatch(int index) const { return _matches[index]; }
    const Manifest& GetProvidedManifest() const { return _providedManifest; }
    const Manifest& GetTargetManifest() const { return _targetManifest; }
    const std::set<std::string>& GetManagedZips() const { return _managedZips; }
    const std::string& GetRootDir() const { return _rootDir; }

    // Fetches every Remote source into the download store, each file verified against its
    // target's record before it is written; the plan then reads the kept zips. Sources that fail
    // are dropped as FetchWithFailover (RunUpdate.h) does, with no sources beyond this plan's.
    // Returns the bytes received. Either callback may be empty.
    uint64_t DownloadRemoteFiles(const ProgressCallback& downloadProgress, const ProgressCallback& verifyProgress,
                                 const char* userAgent, bool blockMultipart);
    // One attempt at it: a mirror whose records or bytes do not fit the target's, or a source
    // whose answers fail (an error status, a reset, an answer cut short or malformed, repeated
    // time-outs, too slow), raises SourceRejected. After a stop the plan reads what was kept until
    // then. Adds the bytes received to `bytesReceived`, even when it throws.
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
    // Downloaded files are checked on this many threads (0: one per hardware thread); the
    // results are the same for any count.
    void SetThreads(int threads) { _threads = threads; }
    // Builds the target zips from local sources and rewrites the provided manifest.
    void RepackZips(const ProgressCallback& progress, OldFiles oldFiles = OldFiles::KeepReduced);

private:
    Manifest _targetManifest;
    Manifest _providedManifest;
    std::string _rootDir;
    UpdateType _updateType = static_cast<UpdateType>(0xDDDDDDDDu);
    std::set<std::string> _managedZips;
    std::set<std::string> _keptZips;  // absolute paths of kept downloads among the sources
    // Of the kept downloads sealed in this run that are to be renamed into place, by path.
    std::map<std::string, std::shared_ptr<WrittenDataReader>> _readersOfKept;
    std::vector<Match> _matches;
    std::vector<std::string> _rejectedSources;
    std::vector<std::string> _sourceFailures;
    int _threads = 0;
};

}  // namespace Ferry
