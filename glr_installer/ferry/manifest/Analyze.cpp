/*
 * Turns a list of archives into one manifest. The public functions differ in where the sizes come
 * from and which entries are wanted, and all go through AnalyzeWeighed, which works on the calling
 * thread when the executor has one thread and otherwise hands over to AnalyzeInParallel. Either
 * way each archive fills its own manifest, and these are joined at the end. For installed archives
 * a last pass takes out the damaged entries and logs them.
 */
#include "ferry/manifest/Analyze.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/manifest/AnalyzeParallel.h"
#include "ferry/zip/Normalize.h"
#include "ferry/zip/ZipUtils.h"

namespace Ferry {

namespace {

// Expects an empty manifest, since a failed first attempt clears all of it. Only an ErrorException
// leads to a repair, which rewrites the archive on disk; a second failure goes up to the caller.
void AnalyzeOneZip(const std::string& zipPath, const std::string& rootDir, const std::string& relPath, bool normalize,
                   const WantedContents* wanted, Manifest& manifest) {
    if (!normalize) {
        manifest.AppendLocalZip(zipPath, rootDir, "", wanted);
        return;
    }
    try {
        manifest.AppendLocalZip(zipPath, rootDir, "", wanted);
    } catch (const ErrorException& e) {
        g_logger->infof("Normalizing \"%s\" after failed analysis: %s", relPath.c_str(), e.what());
        // Entries appended before the failure would otherwise be listed twice after the second
        // attempt.
        manifest.Clear();
        minizipNormalize(zipPath.c_str(), nullptr);
        manifest.AppendLocalZip(zipPath, rootDir, "", wanted);
    }
}

// Needs one size per archive, at the same index. The sizes weigh the progress, and their total
// also sets how long the runs of a parallel analysis are.
Manifest AnalyzeWeighed(const std::string& rootDir, const std::vector<std::string>& zipPaths,
                        const std::vector<uint64_t>& sizes, bool normalize, Executor& executor,
                        const ProgressCallback& progress, const WantedContents* wanted) {
    int zipsNum = int(zipPaths.size());
    // Starting at one keeps the divisions below valid when there are no archives or all are empty.
    // Sizes 300 and 700 give 1001, so the first archive ends at about 0.2997 and the second just
    // short of 1.
    double totalBytes = 1.0;
    for (uint64_t size : sizes) totalBytes += double(size);
    const int workers = executor.Threads();
    g_logger->infof("Going to analyze %d zips in %s of total size %0.3lf MB in %d threads", zipsNum, rootDir.c_str(),
                    totalBytes * 1e-6, workers);

    // One slot per archive, so the order in which workers finish cannot change the result.
    std::vector<Manifest> manifests(zipPaths.size());
    if (workers == 1) {
        double analysedBytes = 0.0;
        for (int i = 0; i < zipsNum; i++) {
            const std::string& zipPath = zipPaths[size_t(i)];
            std::string relPath = PathAR::FromAbs(zipPath, rootDir).rel;
            if (progress)
                progress(analysedBytes / totalBytes, ("Analysing \"" + relPath + "\"...").c_str());
            AnalyzeOneZip(zipPath, rootDir, relPath, normalize, wanted, manifests[size_t(i)]);
            analysedBytes += double(sizes[size_t(i)]);
            if (progress)
                progress(analysedBytes / totalBytes, ("Analysed  \"" + relPath + "\"").c_str());
        }
    } else {
        AnalyzeInParallel(rootDir, zipPaths, sizes, totalBytes, normalize, executor, progress, manifests, wanted);
    }
    // Reports the full 1.0, which the fractions above do not reach because of the extra byte in
    // the total.
    if (progress)
        progress(1.0, "Analysing done");

    Manifest result;
    for (Manifest& manifest : manifests) result.AppendManifest(std::move(manifest));
    return result;
}

// With every entry wanted, a record that describes nothing is a damaged entry (AnalyzeEntry): it
// leaves the manifest, named once per archive.
Manifest WithoutDamagedEntries(Manifest analysed) {
    const size_t MAX_NAMES = 10;
    // Grouped by the archive's relative path, so the warnings come out sorted by path and not in
    // the order of analysis.
    std::map<std::string, std::vector<std::string>> damaged;
    for (int i = 0; i < analysed.size(); i++)
        if (analysed[i].location == FileLocation::Nowhere)
            damaged[analysed[i].zipPath->rel].push_back(analysed[i].filename);
    if (damaged.empty())
        return analysed;
    for (const auto& [archive, names] : damaged) {
        std::string list;
        for (size_t i = 0; i < names.size() && i < MAX_NAMES; i++) list += (i > 0 ? ", " : "") + names[i];
        // Keeps the warning short: with 12 damaged files it names ten and adds "and 2 more".
        if (names.size() > MAX_NAMES)
            list += formatMessage(" and %zu more", names.size() - MAX_NAMES);
        g_logger->warningf("%s: %zu damaged file%s, to be downloaded again: %s", archive.c_str(), names.size(),
                           names.size() == 1 ? "" : "s", list.c_str());
    }
    return analysed.Filter([](const FileMetainfo& file) { return file.location != FileLocation::Nowhere; });
}

}  // namespace

// Passes no filter and leaves every record in the result, unlike DoAnalyzeInstalled.
Manifest DoAnalyze(const std::string& rootDir, std::vector<std::string> zipPaths, bool normalize, Executor& executor,
                   const ProgressCallback& progress) {
    std::vector<uint64_t> sizes(zipPaths.size());
    for (size_t i = 0; i < zipPaths.size(); i++) sizes[i] = stdext::file_size(zipPaths[i]);
    return AnalyzeWeighed(rootDir, zipPaths, sizes, normalize, executor, progress, nullptr);
}

// The filter that wants everything is what lets WithoutDamagedEntries read a Nowhere record as
// damage; with a narrower one it could also be an entry that was merely not wanted.
Manifest DoAnalyzeInstalled(const std::string& rootDir, std::vector<std::string> zipPaths, bool normalize,
                            Executor& executor, const ProgressCallback& progress) {
    std::vector<uint64_t> sizes(zipPaths.size());
    for (size_t i = 0; i < zipPaths.size(); i++) sizes[i] = stdext::file_size(zipPaths[i]);
    return WithoutDamagedEntries(
        AnalyzeWeighed(rootDir, zipPaths, sizes, normalize, executor, progress, &WantedContents::Everything()));
}

Manifest DoAnalyze(const std::string& rootDir, std::vector<std::string> zipPaths, const std::vector<uint64_t>& sizes,
                   bool normalize, Executor& executor, const ProgressCallback& progress, const WantedContents& wanted) {
    // The sizes are read by archive index further down, so a shorter list would be read past its
    // end.
    FERRY_ASSERT(sizes.size() == zipPaths.size());
    return AnalyzeWeighed(rootDir, zipPaths, sizes, normalize, executor, progress, &wanted);
}

}  // namespace Ferry
