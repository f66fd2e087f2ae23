/*
 * Builds one manifest from a list of archives. It measures the archives first, so that progress
 * can be weighted by bytes, then fills a separate manifest for each, either in a loop on the
 * calling thread or through AnalyzeInParallel. Joining them at the end in list order makes the
 * result independent of which archive finished first.
 */
#include "ferry/manifest/Analyze.h"

#include <cstdint>
#include <utility>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/ParallelFor.h"
#include "ferry/base/Path.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/manifest/AnalyzeParallel.h"
#include "ferry/zip/Normalize.h"
#include "ferry/zip/ZipUtils.h"

namespace Ferry {

namespace {

void AnalyzeOneZip(const std::string& zipPath, const std::string& rootDir, const std::string& relPath, bool normalize,
                   Manifest& manifest) {
    if (!normalize) {
        manifest.AppendLocalZip(zipPath, rootDir, "");
        return;
    }
    try {
        manifest.AppendLocalZip(zipPath, rootDir, "");
    } catch (const ErrorException& e) {
        g_logger->infof("Normalizing \"%s\" after failed analysis: %s", relPath.c_str(), e.what());
        // The failed attempt may have left entries behind, which the second pass would otherwise
        // add again.
        manifest.Clear();
        minizipNormalize(zipPath.c_str(), nullptr);
        // A second failure is not caught here and ends the whole analysis.
        manifest.AppendLocalZip(zipPath, rootDir, "");
    }
}

}  // namespace

Manifest DoAnalyze(const std::string& rootDir, std::vector<std::string> zipPaths, bool normalize, int threadsNum,
                   const ProgressCallback& progress) {
    int zipsNum = int(zipPaths.size());
    std::vector<uint64_t> sizes(zipPaths.size());
    // Starting at 1 avoids dividing by zero for an empty list or empty files. Archives of 300 and
    // 699 bytes make 1000, so the first one brings progress to 0.3.
    double totalBytes = 1.0;
    for (size_t i = 0; i < zipPaths.size(); i++) {
        sizes[i] = stdext::file_size(zipPaths[i]);
        totalBytes += double(sizes[i]);
    }
    int workers = ResolveThreadsCount(threadsNum);
    g_logger->infof("Going to analyze %d zips in %s of total size %0.3lf MB in %d threads", zipsNum, rootDir.c_str(),
                    totalBytes * 1e-6, workers);

    std::vector<Manifest> manifests(zipPaths.size());
    // Tests the requested count, not the resolved one: any other request takes the parallel path,
    // even if it resolves to one worker.
    if (threadsNum == 1) {
        double analysedBytes = 0.0;
        for (int i = 0; i < zipsNum; i++) {
            const std::string& zipPath = zipPaths[size_t(i)];
            std::string relPath = PathAR::FromAbs(zipPath, rootDir).rel;
            if (progress)
                progress(analysedBytes / totalBytes, ("Analysing \"" + relPath + "\"...").c_str());
            AnalyzeOneZip(zipPath, rootDir, relPath, normalize, manifests[size_t(i)]);
            analysedBytes += double(sizes[size_t(i)]);
            if (progress)
                progress(analysedBytes / totalBytes, ("Analysed  \"" + relPath + "\"").c_str());
        }
    } else {
        AnalyzeInParallel(rootDir, zipPaths, sizes, totalBytes, normalize, workers, progress, manifests);
    }
    if (progress)
        progress(1.0, "Analysing done");

    Manifest result;
    for (Manifest& manifest : manifests) result.AppendManifest(std::move(manifest));
    return result;
}

}  // namespace Ferry
