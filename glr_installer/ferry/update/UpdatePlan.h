#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ferry/manifest/Manifest.h"

namespace Ferry {

// How strictly a source must equal its target.
enum class UpdateType : uint32_t {
    SameContents = 0,  // same contents hash; compressed bytes may differ
    // Zips come out byte-identical: same contents and compressed hash, or deflated data of a
    // stored file, which inflates to its stored bytes.
    BitwiseExact = 1,
};

// What an update is planned from, and what its steps hand on.
struct PlanSources {
    Manifest target;  // rooted in `root`
    Manifest provided;
    std::string root;
    // Zips the update may rewrite or delete (absolute paths); those outside are never written.
    std::set<std::string> managedZips;
    // Absolute paths of kept downloads among the sources.
    std::set<std::string> keptZips;
};

// Every target file matched with the cheapest source of the same contents. Made once by
// MakePlan and never changed: a later step that changes what the update reads from (a fetch that
// kept downloads, a source dropped) makes a new plan from the sources.
class UpdatePlan {
public:
    const PlanSources& sources() const { return _sources; }
    const std::string& root() const { return _sources.root; }
    UpdateType type() const { return _type; }
    // True when every target file found a source.
    bool complete() const { return _complete; }

    // The matches are the target files, in the target manifest's order.
    int MatchCount() const { return int(_sourceOf.size()); }
    const FileMetainfo& Target(int match) const { return _sources.target[match]; }
    // Index into sources().provided of the match's source; -1 when it has none.
    int SourceIndex(int match) const { return _sourceOf[size_t(match)]; }
    const FileMetainfo* Source(int match) const {
        const int index = SourceIndex(match);
        return index < 0 ? nullptr : &_sources.provided[index];
    }
    // Bytes of kept downloads (local headers and data, as fetching would bring them) that the
    // plan reads instead of fetching them.
    uint64_t ResumedBytes() const;

    // A new plan that reads `copies`, appended to the sources, for the matches `copyOf` names (by
    // match, the index into `copies`, or -1): local files holding what the old sources held, in `zips`,
    // which become kept and managed zips.
    UpdatePlan WithCopies(Manifest copies, const std::vector<int>& copyOf, const std::set<std::string>& zips) &&;
    // The sources, for the next step or a new plan; the plan is left empty.
    PlanSources TakeSources() && { return std::move(_sources); }

private:
    friend UpdatePlan MakePlan(PlanSources sources, UpdateType type);
    UpdatePlan() = default;

    PlanSources _sources;
    UpdateType _type = UpdateType::SameContents;
    std::vector<int> _sourceOf;  // by match
    bool _complete = false;
};

// Plans every target file from the cheapest source with the same contents (under `type`): a local
// one where there is one, otherwise the remote one with the fewest bytes on the wire. Local
// records in a slot the target needs become InPlace; the kept zips the plan reads become managed,
// for repacking to consume.
UpdatePlan MakePlan(PlanSources sources, UpdateType type);

}  // namespace Ferry
