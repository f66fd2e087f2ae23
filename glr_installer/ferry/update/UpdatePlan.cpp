#include "ferry/update/UpdatePlan.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"

namespace Ferry {

namespace {

// Uses only the first sizeof(size_t) bytes; digests that agree there share a bucket, and the map
// still compares the keys themselves.
struct DigestHash {
    size_t operator()(const HashDigest& digest) const {
        size_t value;
        memcpy(&value, digest.data, sizeof(value));  // the digest is already uniformly spread
        return value;
    }
};

// Key of a file across both manifests: the absolute path of its zip plus its name inside, so both
// must be rooted alike to compare equal.
std::string PlaceOf(const FileMetainfo& file) {
    return GetFullPath(file.zipPath->abs, file.filename);
}

// Lower is cheaper: the location first, so local sources always come before remote ones; among
// remote sources the bytes on the wire; then the archive most of the target zip's remote files
// come from, and a source at the target's offset and place: its neighbours are likely the
// target's neighbours too, so it shares their requests.
struct CandidateCost {
    FileLocation location;
    uint64_t wireBytes;
    bool otherArchive;
    int placement;
    bool operator<(const CandidateCost& other) const {
        if (location != other.location)
            return location < other.location;
        if (wireBytes != other.wireBytes)
            return wireBytes < other.wireBytes;
        if (otherArchive != other.otherArchive)
            return !otherArchive;
        return placement < other.placement;
    }
};

CandidateCost CostOf(const FileMetainfo& candidate, const FileMetainfo& target, const std::string* mainArchive) {
    CandidateCost cost{candidate.location, 0, false, 3};
    cost.otherArchive =
        mainArchive && candidate.location == FileLocation::Remote && candidate.zipPath->abs != *mainArchive;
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

    // Every file's cheapest source; then, between remote sources of equal bytes, the archive
    // that the target zip's other remote files must come from: fewer requests, and the download
    // may be written as the target zip itself (DirectTarget.h). `tied` tells that another remote
    // archive offers the file for as many bytes.
    auto choose = [&](int t, const std::string* mainArchive, bool* tied) {
        const FileMetainfo& wanted = target[t];
        CandidateCost bestCost{};
        int best = -1;
        auto found = byContents.find(wanted.contentsHash);
        if (found == byContents.end())
            return best;
        for (int c : found->second) {
            const FileMetainfo& candidate = provided[c];
            // A nullified record only describes a file; choosing it would report a plan
            // complete that no later step can carry out.
            if (candidate.location == FileLocation::Nowhere)
                continue;
            if (type == UpdateType::BitwiseExact && !ServesBitwise(candidate, wanted))
                continue;
            const CandidateCost cost = CostOf(candidate, wanted, mainArchive);
            if (best < 0 || cost < bestCost) {
                bestCost = cost;
                best = c;
            }
        }
        if (tied && best >= 0 && bestCost.location == FileLocation::Remote)
            for (int c : found->second) {
                const FileMetainfo& other = provided[c];
                *tied = *tied ||
                        (other.location == FileLocation::Remote && other.zipPath->abs != provided[best].zipPath->abs &&
                         uint64_t(other.byterange[1]) - other.byterange[0] == bestCost.wireBytes &&
                         (type != UpdateType::BitwiseExact || ServesBitwise(other, wanted)));
            }
        return best;
    };
    std::vector<int> first(size_t(target.size()));
    // By target zip and remote archive, the bytes of the files only that archive offers cheapest,
    // and of all files it was chosen for.
    std::map<std::string, std::map<std::string, uint64_t>> forcedBytes, chosenBytes;
    for (int t = 0; t < target.size(); t++) {
        bool tied = false;
        const int c = first[size_t(t)] = choose(t, nullptr, &tied);
        if (c < 0 || provided[c].location != FileLocation::Remote)
            continue;
        const uint64_t bytes = uint64_t(provided[c].byterange[1]) - provided[c].byterange[0];
        chosenBytes[target[t].zipPath->abs][provided[c].zipPath->abs] += bytes;
        if (!tied)
            forcedBytes[target[t].zipPath->abs][provided[c].zipPath->abs] += bytes;
    }
    std::map<std::string, std::string> mainArchiveOf;
    for (const auto& [zip, chosen] : chosenBytes) {
        auto forced = forcedBytes.find(zip);
        const std::map<std::string, uint64_t>& archives = forced != forcedBytes.end() ? forced->second : chosen;
        auto most = std::max_element(archives.begin(), archives.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
        mainArchiveOf[zip] = most->first;
    }
    plan._sourceOf.reserve(target.size());
    plan._complete = true;
    for (int t = 0; t < target.size(); t++) {
        int best = first[size_t(t)];
        auto main = mainArchiveOf.find(target[t].zipPath->abs);
        if (best >= 0 && provided[best].location == FileLocation::Remote && main != mainArchiveOf.end())
            best = choose(t, &main->second, nullptr);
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
