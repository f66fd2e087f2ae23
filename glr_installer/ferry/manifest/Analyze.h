#pragma once

#include <string>
#include <vector>

#include "ferry/base/Executor.h"
#include "ferry/base/ProgressIndicator.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/manifest/WantedContents.h"

namespace Ferry {

// Analyses every archive into one manifest, in the order of zipPaths. With `normalize`, an
// archive that fails analysis is normalized in place and analysed again, on the executor's workers
// (on the calling thread alone when it has one). `progress` may be empty; it is called on the
// calling thread. Its answer is ignored: a scan runs to its end.
Manifest DoAnalyze(const std::string& rootDir, std::vector<std::string> zipPaths, bool normalize, Executor& executor,
                   const ProgressCallback& progress);
// The same for the archives of an install directory, whose data may have been damaged since they
// were written: every entry is read and checked (CRC-32, sizes), and a damaged one is left out of
// the manifest, so that an update plans its place like a missing file. Each archive's damaged
// entries are named in one warning ("a.pk4: 1 damaged file, to be downloaded again: x.mtr").
Manifest DoAnalyzeInstalled(const std::string& rootDir, std::vector<std::string> zipPaths, bool normalize,
                            Executor& executor, const ProgressCallback& progress);
// The same for an update that drops the old files it does not use: only the entries that may hold
// a `wanted` file are hashed (AnalyzeEntry), on one thread or many alike. Progress goes by
// `sizes`, the bytes read of each archive (BytesToAnalyze).
Manifest DoAnalyze(const std::string& rootDir, std::vector<std::string> zipPaths, const std::vector<uint64_t>& sizes,
                   bool normalize, Executor& executor, const ProgressCallback& progress, const WantedContents& wanted);

}  // namespace Ferry
