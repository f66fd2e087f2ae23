#pragma once

#include <string>
#include <vector>

#include "ferry/base/ProgressIndicator.h"
#include "ferry/manifest/Manifest.h"

namespace Ferry {

// Analyses every archive into one manifest, in the order of zipPaths. With `normalize`, an
// archive that fails analysis is normalized in place and analysed again. `progress` may be empty;
// with threadsNum other than 1 it is called from worker threads, one report at a time. Its answer
// is ignored: a scan runs to its end.
Manifest DoAnalyze(const std::string& rootDir, std::vector<std::string> zipPaths, bool normalize, int threadsNum,
                   const ProgressCallback& progress);

}  // namespace Ferry
