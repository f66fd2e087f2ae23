#include "ferry/update/UpdateProcess.h"

#include <cstring>
#include <set>
#include <unordered_map>

#include "ferry/base/Executor.h"
#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"

namespace Ferry {

namespace {

struct DigestHash {
    size_t operator()(const HashDigest& digest) const {
        size_t value;
        memcpy(&value, digest.data, sizeof(value));  // the digest is already uniformly spread
        return value;
    }
};

std::string PlaceOf(const FileMetainfo& file) {
    return GetFullPath(file.zipPath->abs, file.filename);
}

int ScoreCandidate(const FileMetainfo& candidate, const FileMetainfo& target) {
    int score = 10 * static_cast<int>(candidate.location) + 9;
    if (candidate.byterange[0] == target.byterange[0])
        score -= 2;
    if (candidate.filename == target.filename && candidate.zipPath->rel == target.zipPath->rel)
        score -= 1;
    return score;
}

}  // namespace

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
    _targetManifest = std::move(target);
    _providedManifest = std::move(provided);
    _rootDir = rootDir;
    _targetManifest.ReRoot(rootDir);
    _updateType = static_cast<UpdateType>(0xDDDDDDDDu);
    _matches.clear();
    for (int i = 0; i < _targetManifest.size(); i++) _managedZips.insert(_targetManifest[i].zipPath->abs);
}

void UpdateProcess::AddManagedZip(const std::string& zipPath, bool relative) {
    PathAR path = relative ? PathAR::FromRel(zipPath, _rootDir) : PathAR::FromAbs(zipPath, _rootDir);
    _managedZips.insert(path.abs);
}

void UpdateProcess::AddKeptDownloads(const Manifest& kept) {
    for (int i = 0; i < kept.size(); i++) {
        _providedManifest.AppendFile(kept[i]);
        _keptZips.insert(kept[i].zipPath->abs);
    }
}

uint64_t UpdateProcess::ResumedBytes() const {
    std::set<int> counted;
    uint64_t bytes = 0;
    for (const Match& match : _matches) {
        if (!match.provided || !_keptZips.count(match.provided->zipPath->abs) ||
            !counted.insert(match.provided.index()).second)
            continue;
        bytes += match.provided->byterange[1] - match.provided->byterange[0];
    }
    return bytes;
}

bool UpdateProcess::DevelopPlan(UpdateType type) {
    _updateType = type;

    std::unordered_map<std::string, int> targetPlaces;
    targetPlaces.reserve(_targetManifest.size());
    for (int i = 0; i < _targetManifest.size(); i++) {
        std::string place = PlaceOf(_targetManifest[i]);
        if (!targetPlaces.emplace(place, i).second)
            g_logger->errorf(lcFailure, "Duplicate target file at place %s", place.c_str());
    }

    // The slot is one the target needs, whatever it holds now.
    for (int i = 0; i < _providedManifest.size(); i++) {
        FileMetainfo& file = _providedManifest[i];
        if (file.location == FileLocation::Local && targetPlaces.count(PlaceOf(file)))
            file.location = FileLocation::InPlace;
    }

    std::unordered_map<HashDigest, std::vector<int>, DigestHash> byContents;
    byContents.reserve(_providedManifest.size());
    for (int i = 0; i < _providedManifest.size(); i++) byContents[_providedManifest[i].contentsHash].push_back(i);

    _matches.clear();
    _matches.reserve(_targetManifest.size());
    bool complete = true;
    for (int t = 0; t < _targetManifest.size(); t++) {
        const FileMetainfo& target = _targetManifest[t];
        int bestScore = 1000000000;
        int best = -1;
        auto found = byContents.find(target.contentsHash);
        if (found != byContents.end()) {
            for (int c : found->second) {
                const FileMetainfo& candidate = _providedManifest[c];
                // A nullified record only describes a file; choosing it would report a plan
                // complete that no later step can carry out.
                if (candidate.location == FileLocation::Nowhere)
                    continue;
                if (type == UpdateType::BitwiseExact && candidate.compressedHash != target.compressedHash)
                    continue;
                int score = ScoreCandidate(candidate, target);
                if (score < bestScore) {
                    bestScore = score;
                    best = c;
                }
            }
        }
        Match match;
        match.target = ManifestIter(_targetManifest, t);
        if (best >= 0)
            match.provided = ManifestIter(_providedManifest, best);
        else
            complete = false;
        _matches.push_back(match);
    }
    // Unused kept downloads stay out of the managed set: repacking would only copy their files
    // into reduced zips, and the finished update deletes them anyway.
    for (const Match& match : _matches)
        if (match.provided && _keptZips.count(match.provided->zipPath->abs))
            _managedZips.insert(match.provided->zipPath->abs);
    return complete;
}

}  // namespace Ferry
