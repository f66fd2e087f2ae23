#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ferry/base/Executor.h"
#include "ferry/base/ProgressIndicator.h"
#include "ferry/manifest/Manifest.h"

namespace Ferry {

// DoAnalyze on the executor's workers, inside archives as well as across them; fills one manifest
// per archive, exactly as one thread would, or fails with the error one thread would meet first.
// `progress` is only ever called on the calling thread. `wanted` as for AnalyzeEntry.
void AnalyzeInParallel(const std::string& rootDir, const std::vector<std::string>& zipPaths,
                       const std::vector<uint64_t>& sizes, double totalBytes, bool normalize, Executor& executor,
                       const ProgressCallback& progress, std::vector<Manifest>& manifests,
                       const WantedContents* wanted);

}  // namespace Ferry
