#include "ferry/update/FinishUpdate.h"

#include <set>
#include <string>

#include "ferry/base/Ini.h"
#include "ferry/base/Path.h"
#include "ferry/update/Clean.h"
#include "ferry/update/DownloadStore.h"

namespace Ferry {

namespace {

// The archives the update may have made temporaries for: those it managed, targeted or fetched.
ArchivePredicate ArchivesOf(const PlanSources& sources) {
    std::set<std::string> archives;
    const std::string& root = sources.root;
    for (const std::string& zip : sources.managedZips) archives.insert(PathAR::FromAbs(zip, root).rel);
    for (const Manifest* manifest : {&sources.target, &sources.provided})
        for (int i = 0; i < manifest->size(); i++) archives.insert((*manifest)[i].zipPath->rel);
    return [archives](const std::string& rel) { return archives.count(rel) > 0; };
}

}  // namespace

Manifest FinishUpdate(const PlanSources& repacked, Executor& executor, const std::string& manifestPath,
                      const std::function<void(FinishStep)>& onStep) {
    auto step = [&onStep](FinishStep reached) {
        if (onStep)
            onStep(reached);
    };
    step(FinishStep::SavingManifest);
    // Reduced and untouched remote entries stay out: only what the root now holds is recorded.
    Manifest installed =
        repacked.provided.Filter([](const FileMetainfo& file) { return file.location == FileLocation::InPlace; });
    installed.WriteToIniFile(manifestPath.c_str(), IniMode::Auto, &executor);
    step(FinishStep::ManifestSaved);

    step(FinishStep::Cleaning);
    DoClean(repacked.root, ArchivesOf(repacked));
    DeleteDownloadStore(repacked.root);  // the installed archives hold everything it kept
    step(FinishStep::CleaningFinished);
    return installed;
}

}  // namespace Ferry
