/*
 * Carries an update from planning through fetching and repacking to the finished installation,
 * with progress and account lines going to optional callbacks. RunUpdate chains the steps under
 * the root's lock. The process travels through the fetch as a reference to a pointer, because
 * failover may swap in another one; whatever comes after the fetch must use that pointer, not the
 * process first planned. Failures are raised through errorf, which throws, so no step returns an
 * error code.
 */
#include "ferry/update/RunUpdate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/base/PhaseTimer.h"
#include "ferry/base/RunLock.h"
#include "ferry/update/Clean.h"
#include "ferry/update/DownloadStore.h"
#include "ferry/update/FetchedFileCheck.h"

namespace Ferry {

namespace {

constexpr size_t MISSING_FILES_SHOWN = 5;
// A pause before a retry asks the progress this often whether to stop, and lets a window redraw.
constexpr std::chrono::milliseconds PAUSE_SLICE{50};

void Line(const UpdateCallbacks& callbacks, const std::string& text) {
    if (callbacks.line)
        callbacks.line(text);
}

std::unique_ptr<PhaseProgress> StartProgress(const UpdateCallbacks& callbacks, const char* stage,
                                             uint64_t totalBytes = 0) {
    return callbacks.progress ? callbacks.progress(stage, totalBytes) : nullptr;
}

ProgressCallback CallbackOf(const std::unique_ptr<PhaseProgress>& progress) {
    return progress ? progress->Callback() : ProgressCallback();
}

// Temporaries are only ever made for the archives the update manages or fetches; a player's file
// that merely begins like one is left alone.
ArchivePredicate OwnArchivesOf(const std::string& root, const std::set<std::string>& managed,
                               const Manifest& provided) {
    // Keys are paths relative to the root, which is what the predicate is asked with; `managed`
    // holds absolute ones. The lambda takes its own copy of the set, so it stays valid after this
    // function returns.
    std::set<std::string> own;
    for (const std::string& zip : managed) own.insert(PathAR::FromAbs(zip, root).rel);
    for (int i = 0; i < provided.size(); i++) own.insert(provided[i].zipPath->rel);
    return [own](const std::string& rel) { return own.count(rel) > 0; };
}

// The fetch's progress, which remembers where it stands, for the reports between attempts.
class FetchProgress {
public:
    // Only a reference is kept: the callback must outlive this object, as the one in the caller's
    // FetchOptions does.
    explicit FetchProgress(const ProgressCallback& callback) : _callback(callback) {}
    // The returned callback captures `this`, so the object must stay alive and in place while a
    // download can still report. Without a callback it returns an empty one, and no stop can then
    // be asked.
    ProgressCallback Tracking() {
        if (!_callback)
            return {};
        return [this](double fraction, const char* message) {
            _fraction = fraction;
            const int answer = _callback(fraction, message);
            // Sticky: a later answer of zero does not withdraw a stop that was asked once.
            _stopAnswered = _stopAnswered || answer != 0;
            return answer;
        };
    }
    // A stop asked where the downloader does not act on it: its first and last reports.
    void StopIfAnswered() const {
        if (_stopAnswered)
            g_logger->errorf(lcUserInterrupt, "Interrupted by user");
    }
    // Reports `message` at the last fraction; a stop asked ends the fetch.
    void StopIfAsked(const char* message) const {
        if (_callback && _callback(_fraction, message) != 0)
            g_logger->errorf(lcUserInterrupt, "Interrupted by user");
    }
    // Asks before it looks at the clock, so even a pause of 0 asks once, and a stop is noticed
    // within about one slice. A pause of 0.12 s reports at roughly 0, 50, 100 and 120 ms, the last
    // sleep being cut to what remains.
    void Pause(double seconds, const std::string& message) const {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point end =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (true) {
            StopIfAsked(message.c_str());
            const Clock::time_point now = Clock::now();
            if (now >= end)
                return;
            std::this_thread::sleep_for(std::min<Clock::duration>(end - now, PAUSE_SLICE));
        }
    }

private:
    const ProgressCallback& _callback;
    // Reports made between attempts repeat this value, so the display stands still instead of
    // jumping back to zero.
    double _fraction = 0.0;
    bool _stopAnswered = false;
};

}  // namespace

PlanSizes SizesOf(const UpdateProcess& process) {
    PlanSizes sizes;
    for (int i = 0; i < process.MatchCount(); i++) {
        const UpdateProcess::Match& match = process.GetMatch(i);
        // A match without a source keeps this default; the branches below only redirect matches
        // that have one.
        PlanSizes::Part* part = &sizes.missing;
        if (match.provided && match.provided->location == FileLocation::InPlace)
            part = &sizes.inPlace;
        else if (match.provided && match.provided->location == FileLocation::Remote)
            part = &sizes.remote;
        else if (match.provided)
            part = &sizes.local;
        part->files++;
        // Counts the target's size once per match, so two targets fed by one download count twice
        // here but once in BytesToDownload.
        part->bytes += match.target->compressedSize;
    }
    return sizes;
}

uint64_t TargetBytes(const Manifest& target) {
    uint64_t bytes = 0;
    for (int i = 0; i < target.size(); i++) bytes += target[i].compressedSize;
    return bytes;
}

uint64_t BytesToDownload(const UpdateProcess& process) {
    // Indices of the sources already counted: insert().second is true only the first time. A range
    // from 100 to 350 used by two targets adds 250 bytes, not 500.
    std::set<int> remote;
    uint64_t bytes = 0;
    for (int i = 0; i < process.MatchCount(); i++) {
        const ManifestIter& source = process.GetMatch(i).provided;
        if (source && source->location == FileLocation::Remote && remote.insert(source.index()).second)
            bytes += source->byterange[1] - source->byterange[0];
    }
    return bytes;
}

std::string MissingFileNames(const UpdateProcess& process) {
    std::string names;
    size_t count = 0;
    for (int i = 0; i < process.MatchCount(); i++) {
        const UpdateProcess::Match& match = process.GetMatch(i);
        if (match.provided)
            continue;
        // The count is compared before it is raised: the first five missing files find 0 to 4 and
        // are named, the sixth finds 5 and ends the list with an ellipsis. Below, the raised count
        // puts a comma before each name but the first.
        if (count++ == MISSING_FILES_SHOWN) {
            names += ", ...";
            break;
        }
        names += (count > 1 ? ", " : "") + GetFullPath(match.target->zipPath->rel, match.target->filename);
    }
    return names;
}

std::string NoSourceLeftMessage(const std::vector<std::string>& failures) {
    // A single failure already reads as a whole message; numbering starts with two, as in "No
    // source is left: (1) ... (2) ...".
    if (failures.size() == 1)
        return failures.front();
    std::string message = "No source is left:";
    for (size_t i = 0; i < failures.size(); i++) message += formatMessage(" (%zu) %s", i + 1, failures[i].c_str());
    return message;
}

std::string InterruptedMessage(uint64_t keptBytes) {
    return formatMessage("Interrupted: %.1f MB downloaded are kept", double(keptBytes) * 1e-6);
}

// Each turn of the loop is one attempt. It ends by returning, by an exception other than
// SourceRejected, which passes straight through, or by the error that no source is left. A
// rejection leads to a retry of the same source, a new plan without it, or another process, tried
// in that order.
uint64_t FetchWithFailover(UpdateProcess*& process, const FetchOptions& options, const MoreSources& moreSources) {
    uint64_t bytes = 0;
    std::vector<std::string> rejectedRoots, failures;
    // Never reset, not even when the process is replaced: a source has one allowance of retries
    // for the whole fetch, however much arrived in between.
    std::map<std::string, size_t> retries;  // by source
    FetchProgress progress(options.downloadProgress);
    const ProgressCallback downloadProgress = progress.Tracking();
    while (true) {
        try {
            process->FetchOnce(downloadProgress, options.verifyProgress, options.userAgent.c_str(),
                               options.blockMultipart, bytes);
            // A stop asked as the last files arrived: what is kept stays so, and nothing of the
            // installation has changed yet.
            progress.StopIfAnswered();
            return bytes;
        } catch (const SourceRejected& rejected) {
            size_t& retried = retries[rejected.sourceRoot];
            if (rejected.transient && retried < options.retry.pauseSeconds.size()) {
                // With pauses of 0.5, 2 and 5 s, the first three transient failures take them in
                // turn and raise `retried` to 3; the fourth fails the test above and the source is
                // dropped. `retried` refers into the map, so the count survives the loop's turn.
                const double pause = options.retry.pauseSeconds[retried++];
                // Not "failed" yet: that is said once the source is given up.
                std::string cause = rejected.what();
                const std::string failed = "Source " + rejected.sourceRoot + " failed: ";
                // DownloadRemoteFiles puts this prefix before the cause, and the warning below
                // names the source itself. A message that begins otherwise is left whole.
                if (cause.compare(0, failed.size(), failed) == 0)
                    cause.erase(0, failed.size());
                if (retried == 1)
                    g_logger->warningf("Source %s: %s; asking it again for what is missing, at most %zu times",
                                       rejected.sourceRoot.c_str(), cause.c_str(), options.retry.pauseSeconds.size());
                else
                    g_logger->debugf("Asking %s again (%zu of %zu): %s", rejected.sourceRoot.c_str(), retried,
                                     options.retry.pauseSeconds.size(), cause.c_str());
                // Rounded up for display, since half a second would otherwise print as 0 s. A stop
                // asked during the pause throws from here and leaves the function.
                progress.Pause(pause, formatMessage("Asking %s again in %.0f s...", rejected.sourceRoot.c_str(),
                                                    std::ceil(pause)));
                continue;
            }
            // Both lists grow together, so that entry i of one explains entry i of the other, as
            // `moreSources` is promised.
            rejectedRoots.push_back(rejected.sourceRoot);
            failures.push_back(rejected.what());
            // True means the same process goes on with a new plan. Otherwise control falls out of
            // the handler to `moreSources`, which no other path reaches.
            if (process->ReplanWithout(rejected)) {
                g_logger->warningf("%s; taking its files from other sources", rejected.what());
                continue;
            }
        }
        UpdateProcess* next = moreSources ? moreSources(rejectedRoots, failures) : nullptr;
        if (!next)
            g_logger->errorf(lcFailure, "%s", NoSourceLeftMessage(failures).c_str());
        // Changes the caller's pointer too. Nothing is deleted or taken over here: whoever
        // supplied the new process must keep it alive until the update is finished.
        process = next;
    }
}

std::unique_ptr<UpdateProcess> PlanUpdate(const std::string& root, Manifest target, Manifest provided,
                                          const std::set<std::string>& managed, UpdateType type, Executor& executor,
                                          ServerRegistry& servers) {
    auto update = std::make_unique<UpdateProcess>();
    update->SetExecutor(executor);
    update->SetServers(servers);
    update->Init(std::move(target), std::move(provided), root);
    // The store is recovered before its contents are analyzed, and both happen before DevelopPlan,
    // so that the plan can use the kept downloads as sources.
    update->AddKeptDownloads(AnalyzeKeptDownloads(root, RecoverDownloadStore(root)));
    for (const std::string& zip : managed) update->AddManagedZip(zip, false);
    update->DevelopPlan(type);
    return update;
}

uint64_t FetchStep(UpdateProcess*& process, const UpdateRequest& request, const UpdateCallbacks& callbacks) {
    PhaseTimer timer;
    uint64_t bytes = 0;
    {
        // The displays live in this inner block so that they have ended before the account line is
        // written.
        const std::unique_ptr<PhaseProgress> downloading =
            StartProgress(callbacks, "Downloading", BytesToDownload(*process));
        const std::unique_ptr<PhaseProgress> verifying = StartProgress(callbacks, "Verifying");
        FetchOptions options{CallbackOf(downloading), CallbackOf(verifying), request.userAgent, request.blockMultipart};
        options.retry = request.retry;
        try {
            bytes = FetchWithFailover(process, options, callbacks.moreSources);
        } catch (const ErrorException& e) {
            // Only a stop becomes DownloadStopped; a bare throw passes other errors on with their
            // own type.
            if (e.code != lcUserInterrupt)
                throw;
            // Asks the process current at the stop, which may be one that failover brought in.
            throw DownloadStopped(e, process->ResumedBytes());
        }
    }
    Line(callbacks, timer.Summary("Downloaded", bytes));
    return bytes;
}

void RepackStep(UpdateProcess& process, const UpdateCallbacks& callbacks) {
    PhaseTimer timer;
    {
        const std::unique_ptr<PhaseProgress> repacking = StartProgress(callbacks, "Repacking");
        process.RepackZips(CallbackOf(repacking), OldFiles::Drop);
    }
    Line(callbacks, timer.Summary("Repacked", TargetBytes(process.GetTargetManifest())));
}

UpdateResult RunUpdate(const UpdateRequest& request, const UpdateCallbacks& callbacks) {
    const std::string& root = request.root;
    // Taken before the manifests are read and held until this function returns, so that the plan
    // and the files it describes stay under one lock.
    RunLock lock(root);
    UpdateSources sources = callbacks.sources();
    std::set<std::string> managed = std::move(sources.managedZips);
    // Adds the target's own zips; the set absorbs the repeats from zips with many files. This must
    // come before `sources.target` is moved into the plan.
    for (int i = 0; i < sources.target.size(); i++) managed.insert(sources.target[i].zipPath->abs);
    // Before the analysis, which would take the temporaries for sources.
    DoClean(root, OwnArchivesOf(root, managed, sources.provided));

    Manifest provided = callbacks.localSources ? callbacks.localSources(managed, sources.target) : Manifest();
    provided.AppendManifest(std::move(sources.provided));
    const std::unique_ptr<UpdateProcess> update =
        PlanUpdate(root, std::move(sources.target), std::move(provided), managed, request.type, *request.executor,
                   *request.servers);
    const bool complete = update->PlanComplete();
    // Called for an incomplete plan too, so that the caller can show it before the error below
    // ends the run. Nothing has been fetched by then.
    if (callbacks.planned)
        callbacks.planned(*update);
    if (update->ResumedBytes() > 0)
        Line(callbacks, ResumingMessage(update->ResumedBytes()));
    if (!complete)
        g_logger->errorf("Update plan is incomplete: %d target files are provided nowhere: %s",
                         SizesOf(*update).missing.files, MissingFileNames(*update).c_str());

    UpdateResult result;
    // Starts at the planned process but may point to another after FetchStep. `update` still owns
    // the first one until the return, so repacking and finishing must go through this pointer.
    UpdateProcess* process = update.get();
    result.bytesReceived = FetchStep(process, request, callbacks);
    RepackStep(*process, callbacks);

    PhaseTimer finalization;
    result.installed = FinishUpdate(*process, request.manifestPath);
    Line(callbacks, finalization.Summary("Finalized"));
    return result;
}

}  // namespace Ferry
