#pragma once

#include <functional>
#include <string>

#include "ferry/manifest/Manifest.h"
#include "ferry/update/UpdatePlan.h"
#include "ferry/update/UpdateProcess.h"

namespace Ferry {

// The moments of FinishUpdate a caller may show.
enum class FinishStep {
    SavingManifest,
    ManifestSaved,
    Cleaning,
    CleaningFinished,
};

// Ends a repacked update: the files now in place become the installation's manifest, written
// to `manifestPath` (a checksummed zip when the name ends in 'z'), and the update's leftovers
// (reduced copies of old zips, the download store) leave the root. Returns the manifest written.
// `executor` deflates the manifest.
Manifest FinishUpdate(const PlanSources& repacked, Executor& executor, const std::string& manifestPath,
                      const std::function<void(FinishStep)>& onStep = {});
inline Manifest FinishUpdate(const UpdateProcess& process, const std::string& manifestPath,
                             const std::function<void(FinishStep)>& onStep = {}) {
    return FinishUpdate(process.Sources(), process.executor(), manifestPath, onStep);
}

}  // namespace Ferry
