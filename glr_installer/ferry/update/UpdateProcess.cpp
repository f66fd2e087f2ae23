/*
 * Keeps the sources of one update and the plan made from them, and hands the sources from one to
 * the other. They gather in _sources until DevelopPlan moves them into a plan; planning again
 * takes them from that plan. SetPlan then rebuilds the match list, whose iterators point into the
 * manifests inside the plan, so plan and matches must be replaced together. Init comes first, and
 * managed zips and kept downloads are added before planning.
 */
#include "ferry/update/UpdateProcess.h"

#include "ferry/base/Executor.h"
#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/update/FetchedFileCheck.h"

namespace Ferry {

UpdateProcess::UpdateProcess() = default;
UpdateProcess::~UpdateProcess() = default;

Executor& UpdateProcess::executor() const {
    if (!_executor) {
        _ownExecutor = std::make_unique<Executor>(0);
        _executor = _ownExecutor.get();
    }
    return *_executor;
}

void UpdateProcess::Init(Manifest target, Manifest provided, const std::string& rootDir) {
    _plan.reset();
    _matches.clear();
    _sources.target = std::move(target);
    _sources.provided = std::move(provided);
    _sources.root = rootDir;
    _sources.target.ReRoot(rootDir);
    for (int i = 0; i < _sources.target.size(); i++) _sources.managedZips.insert(_sources.target[i].zipPath->abs);
}

void UpdateProcess::AddManagedZip(const std::string& zipPath, bool relative) {
    // With a plan in place the sources live inside it, so a path inserted into _sources now would
    // not reach it.
    FERRY_ASSERT(!_plan);
    PathAR path = relative ? PathAR::FromRel(zipPath, _sources.root) : PathAR::FromAbs(zipPath, _sources.root);
    _sources.managedZips.insert(path.abs);
}

void UpdateProcess::AddKeptDownloads(const Manifest& kept) {
    FERRY_ASSERT(!_plan);
    for (int i = 0; i < kept.size(); i++) {
        _sources.provided.AppendFile(kept[i]);
        _sources.keptZips.insert(kept[i].zipPath->abs);
    }
}

void UpdateProcess::SetPlan(UpdatePlan plan) {
    _plan.emplace(std::move(plan));
    // The plan is never changed through these: they are for looking at it.
    Manifest& target = const_cast<Manifest&>(_plan->sources().target);
    Manifest& provided = const_cast<Manifest&>(_plan->sources().provided);
    _matches.clear();
    _matches.reserve(size_t(_plan->MatchCount()));
    for (int m = 0; m < _plan->MatchCount(); m++) {
        Match match;
        match.target = ManifestIter(target, m);
        if (_plan->SourceIndex(m) >= 0)
            match.provided = ManifestIter(provided, _plan->SourceIndex(m));
        _matches.push_back(match);
    }
}

bool UpdateProcess::DevelopPlan(UpdateType type) {
    // After the first plan _sources is moved from, so a second call takes the sources back out of
    // the old plan.
    PlanSources sources = _plan ? std::move(*_plan).TakeSources() : std::move(_sources);
    _plan.reset();
    _matches.clear();
    SetPlan(MakePlan(std::move(sources), type));
    return _plan->complete();
}

bool UpdateProcess::ReplanWithout(const SourceRejected& rejected) {
    // Both lists grow together, even when planning again fails below, so their entries correspond
    // by index.
    _rejectedSources.push_back(rejected.sourceRoot);
    _sourceFailures.push_back(rejected.what());
    // What the mirror served and was verified stays: each file proved the trusted contents.
    const UpdateType type = _plan->type();
    // A copy, not a move: the current plan must stay whole in case the new one turns out
    // incomplete.
    PlanSources sources = _plan->sources();
    for (int i = 0; i < sources.provided.size(); i++) {
        FileMetainfo& file = sources.provided[i];
        if (file.location == FileLocation::Remote &&
            file.zipPath->abs.compare(0, rejected.sourceRoot.size(), rejected.sourceRoot) == 0)
            file.location = FileLocation::Nowhere;
    }
    UpdatePlan replanned = MakePlan(std::move(sources), type);
    if (!replanned.complete())
        return false;  // nobody else has the files: the plan stays, for the caller to report or retry
    _plan.reset();
    SetPlan(std::move(replanned));
    return true;
}

}  // namespace Ferry
