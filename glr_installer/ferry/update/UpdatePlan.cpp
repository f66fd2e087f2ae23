#include "ferry/update/UpdatePlan.h"

#include <cstring>
#include <set>
#include <unordered_map>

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

// Lower is cheaper: the location first, so local sources always come before remote ones; among
// remote sources the bytes on the wire; then a source at the target's offset and place, whose
// neighbours are likely the target's neighbours too and so share its requests.
struct CandidateCost {
    FileLocation location;
    uint64_t wireBytes;
    int placement;
    bool operator<(const CandidateCost& other) const {
        if (location != other.location)
            return location < other.location;
        if (wireBytes != other.wireBytes)
            return wireBytes < other.wireBytes;
        return placement < other.placement;
    }
};

CandidateCost CostOf(const FileMetainfo& candidate, const FileMetainfo& target) {
    CandidateCost cost{candidate.location, 0, 3};
    if (candidate.location == FileLocation::Remote)
        cost.wireBytes = uint64_t(candidate.byterange[1]) - candidate.byterange[0];
    if (candidate.byterange[0] == target.byterange[0])
        cost.placement -= 2;
    if (candidate.filename == target.filename && candidate.zipPath->rel == target.zipPath->rel)
        cost.placement -= 1;
    return cost;
}

// Bitwise, a source must hold the target's compressed bytes, or be deflated data of a stored
// target: inflated, it gives the stored bytes exactly, as the contents hash proves.
bool ServesBitwise(const FileMetainfo& candidate, const FileMetainfo& target) {
    return candidate.compressedHash == target.compressedHash ||
           (target.compressionMethod == 0 && candidate.compressionMethod == 8);
}

}  // namespace

uint64_t UpdatePlan::ResumedBytes() const {
    std::set<int> counted;
    uint64_t bytes = 0;
    for (int m = 0; m < MatchCount(); m++) {
        const FileMetainfo* source = Source(m);
        if (!source || !_sources.keptZips.count(source->zipPath->abs) || !counted.insert(SourceIndex(m)).second)
            continue;
        bytes += source->byterange[1] - source->byterange[0];
    }
    return bytes;
}

UpdatePlan UpdatePlan::WithCopies(Manifest copies, const std::vector<int>& copyOf,
                                  const std::set<std::string>& zips) && {
    UpdatePlan plan = std::move(*this);
    const int first = plan._sources.provided.size();
    plan._sources.provided.AppendManifest(std::move(copies));
    for (size_t m = 0; m < copyOf.size(); m++)
        if (copyOf[m] >= 0)
            plan._sourceOf[m] = first + copyOf[m];
    for (const std::string& zip : zips) {
        plan._sources.managedZips.insert(zip);
        plan._sources.keptZips.insert(zip);
    }
    return plan;
}

UpdatePlan MakePlan(PlanSources sources, UpdateType type) {
    UpdatePlan plan;
    plan._type = type;
    plan._sources = std::move(sources);
    const Manifest& target = plan._sources.target;
    Manifest& provided = plan._sources.provided;

    std::unordered_map<std::string, int> targetPlaces;
    targetPlaces.reserve(target.size());
    for (int i = 0; i < target.size(); i++) {
        std::string place = PlaceOf(target[i]);
        if (!targetPlaces.emplace(place, i).second)
            g_logger->errorf(lcFailure, "Duplicate target file at place %s", place.c_str());
    }

    // The slot is one the target needs, whatever it holds now.
    for (int i = 0; i < provided.size(); i++) {
        FileMetainfo& file = provided[i];
        if (file.location == FileLocation::Local && targetPlaces.count(PlaceOf(file)))
            file.location = FileLocation::InPlace;
    }

    std::unordered_map<HashDigest, std::vector<int>, DigestHash> byContents;
    byContents.reserve(provided.size());
    for (int i = 0; i < provided.size(); i++) byContents[provided[i].contentsHash].push_back(i);

    plan._sourceOf.reserve(target.size());
    plan._complete = true;
    for (int t = 0; t < target.size(); t++) {
        const FileMetainfo& wanted = target[t];
        CandidateCost bestCost{};
        int best = -1;
        auto found = byContents.find(wanted.contentsHash);
        if (found != byContents.end()) {
            for (int c : found->second) {
                const FileMetainfo& candidate = provided[c];
                // A nullified record only describes a file; choosing it would report a plan
                // complete that no later step can carry out.
                if (candidate.location == FileLocation::Nowhere)
                    continue;
                if (type == UpdateType::BitwiseExact && !ServesBitwise(candidate, wanted))
                    continue;
                const CandidateCost cost = CostOf(candidate, wanted);
                if (best < 0 || cost < bestCost) {
                    bestCost = cost;
                    best = c;
                }
            }
        }
        plan._sourceOf.push_back(best);
        plan._complete = plan._complete && best >= 0;
    }
    // Unused kept downloads stay out of the managed set: repacking would only copy their files
    // into reduced zips, and the finished update deletes them anyway.
    for (int m = 0; m < plan.MatchCount(); m++) {
        const FileMetainfo* source = plan.Source(m);
        if (source && plan._sources.keptZips.count(source->zipPath->abs))
            plan._sources.managedZips.insert(source->zipPath->abs);
    }
    return plan;
}

}  // namespace Ferry
