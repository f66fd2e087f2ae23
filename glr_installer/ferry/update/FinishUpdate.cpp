#include "ferry/update/FinishUpdate.h"

#include "ferry/base/Ini.h"
#include "ferry/update/Clean.h"
#include "ferry/update/DownloadStore.h"

namespace Ferry {

Manifest FinishUpdate(const UpdateProcess& process, const std::string& manifestPath,
                      const std::function<void(FinishStep)>& onStep) {
    auto step = [&onStep](FinishStep reached) {
        if (onStep)
            onStep(reached);
    };
    step(FinishStep::SavingManifest);
    // Reduced and untouched remote entries stay out: only what the root now holds is recorded.
    Manifest installed = process.GetProvidedManifest().Filter(
        [](const FileMetainfo& file) { return file.location == FileLocation::InPlace; });
    WriteIniFile(manifestPath.c_str(), installed.WriteToIni());
    step(FinishStep::ManifestSaved);

    step(FinishStep::Cleaning);
    DoClean(process.GetRootDir());
    DeleteDownloadStore(process.GetRootDir());  // the installed archives hold everything it kept
    step(FinishStep::CleaningFinished);
    return installed;
}

}  // namespace Ferry
