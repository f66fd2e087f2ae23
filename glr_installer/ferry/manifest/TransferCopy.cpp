/*
 * Rewrites a version's archives into another directory one after another, then analyses the
 * results and writes their manifest. Both directories are resolved before anything is created, and
 * one sorted list of relative paths drives the work, the output names and the progress. Finished
 * archives join a second list, so the manifest is built from what this run wrote. A failing
 * archive ends the run before the manifest is written, while archives already renamed stay in
 * place.
 */
#include "ferry/manifest/TransferCopy.h"

#include <algorithm>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StdString.h"
#include "ferry/manifest/Analyze.h"
#include "ferry/manifest/Manifest.h"

namespace Ferry {

namespace {

bool IsArchiveName(const std::string& name) {
    return stdext::iends_with(name, ".zip") || stdext::iends_with(name, ".pk4");
}

// A purely textual test, so both paths must be resolved first. The slash check keeps siblings
// apart: for dir "/v/1", "/v/1/a" is inside and "/v/10" is not.
bool IsSameOrInside(const std::string& path, const std::string& dir) {
    return path == dir ||
           (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// `dir` with its existing part resolved, before anything below it is created.
std::string ResolvedDirectory(const std::string& dir) {
    // Missing names move from the end of the path into rest: for "out/a/b" with only "out"
    // present, rest grows to "b", then "a/b", and goes back behind the resolved "out".
    std::string existing = dir, rest;
    while (!existing.empty() && !stdext::exists(existing)) {
        const size_t slash = existing.find_last_of('/');
        const std::string name = slash == std::string::npos ? existing : existing.substr(slash + 1);
        rest = rest.empty() ? name : name + "/" + rest;
        existing = slash == std::string::npos ? std::string() : existing.substr(0, slash);
    }
    const std::string base = stdext::canonical(existing.empty() ? "." : existing).string();
    return rest.empty() ? base : base + "/" + rest;
}

}  // namespace

TransferCopyResult MakeTransferCopy(const std::string& versionDir, const std::string& outDir, Executor& executor,
                                    const DeflatedCopySettings& settings, const ProgressCallback& progress) {
    if (!stdext::is_directory(versionDir))
        g_logger->errorf(lcFailure, "Version directory %s is not a directory", versionDir.c_str());
    const std::string source = stdext::canonical(versionDir).string();
    // Has to come before create_directories, which would otherwise make the refused directory
    // within the version.
    if (IsSameOrInside(ResolvedDirectory(outDir), source))
        g_logger->errorf(lcFailure, "The transfer copy %s would lie inside the version it copies, %s", outDir.c_str(),
                         source.c_str());
    stdext::create_directories(outDir);
    const std::string out = stdext::canonical(outDir).string();

    TransferCopyResult result;
    for (const std::string& rel : EnumerateFilesInDirectory(source, true))
        if (IsArchiveName(rel))
            result.archives.push_back(rel);
    std::sort(result.archives.begin(), result.archives.end());
    uint64_t totalBytes = 0, doneBytes = 0;
    for (const std::string& rel : result.archives) totalBytes += stdext::file_size(source + "/" + rel);

    std::vector<std::string> written;
    for (const std::string& rel : result.archives) {
        const std::string from = source + "/" + rel;
        const std::string to = out + "/" + rel;
        CreateDirectoriesForFile(to, out);
        const std::string partial = to + ".partial";
        DeflatedCopyTotals totals;
        // The rename is inside the try too, so a failure there also removes the partial file
        // before the exception goes on.
        try {
            totals = WriteDeflatedCopy(from, partial, executor, settings);
            RenameFile(partial, to);
        } catch (...) {
            // An archive cut short is no use to anyone: only complete ones take the final name.
            if (stdext::exists(partial))
                RemoveFile(partial);
            throw;
        }
        result.totals.entries += totals.entries;
        result.totals.deflated += totals.deflated;
        result.totals.contentsBytes += totals.contentsBytes;
        result.totals.sourceDataBytes += totals.sourceDataBytes;
        result.totals.copyDataBytes += totals.copyDataBytes;
        written.push_back(to);
        doneBytes += stdext::file_size(from);
        // Weighed by source size: archives of 30 and 10 bytes report 0.75, then 1.0. The test
        // avoids 0/0 when every archive is empty.
        if (progress)
            progress(totalBytes > 0 ? double(doneBytes) / double(totalBytes) : 1.0, rel.c_str());
    }

    const Manifest manifest = DoAnalyze(out, written, false, executor, {});
    result.manifestPath = out + "/" + TRANSFER_COPY_MANIFEST;
    manifest.WriteToIniFile(result.manifestPath.c_str(), IniMode::Auto, &executor);
    return result;
}

}  // namespace Ferry
