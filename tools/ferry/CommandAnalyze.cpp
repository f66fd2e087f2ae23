/*
 * Builds a manifest from the archives of a game directory. Options are parsed first, then Analyze
 * gathers the archive paths, named or found by FindArchives, has them analysed on one executor,
 * stamps the package name on every file and writes the result. When the analysis refuses an
 * archive, a trial on a temporary copy decides whether to suggest normalizing before the error
 * goes on its way. The closing summary and that hint go to standard error, so standard output can
 * carry the manifest.
 */
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "Commands.h"
#include "ManifestSource.h"
#include "TerminalProgress.h"
#include "ferry/base/Executor.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Ini.h"
#include "ferry/base/Logging.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StdString.h"
#include "ferry/manifest/Analyze.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/zip/Normalize.h"

namespace {

const char* const USAGE =
    "Usage: ferry analyze ROOT [ZIP...] [-o FILE] [--threads N] [--normalize] [--package NAME]\n"
    "\n"
    "Analyses the given archives below ROOT (default: every .zip and .pk4 below it) and writes\n"
    "their manifest to FILE (standard output without -o or with -o -). A FILE name ending in 'z'\n"
    "gives a checksummed zip.\n"
    "  --threads N       worker threads; 0 (the default) means one per hardware thread\n"
    "  --normalize       rewrite archives that fail analysis in place, then analyse them again\n"
    "  --package NAME    package name written for every file\n";

// The initial values stand for options that were not given: "-" sends the manifest to standard
// output, an empty `zips` makes Analyze search the root, and an empty `package` is still written
// to every file.
struct Options {
    std::string root;
    std::vector<std::string> zips;
    std::string output = "-";
    int threads = 0;
    bool normalize = false;
    std::string package;
};

// Returns -1 when the options are complete, otherwise the exit code to stop with.
int ParseOptions(int argc, char** argv, Options& options) {
    CommandLine line("analyze", USAGE);
    line.Value("-o|--output", options.output);
    line.Threads(options.threads);
    line.Flag("--normalize", options.normalize);
    line.Value("--package", options.package);
    std::vector<std::string> positional;
    // The 1 is the least number of positional arguments, so positional[0] can be read once Parse
    // returns a negative value. Whatever follows it is taken as archives, possibly none.
    const int stop = line.Parse(argc, argv, positional, 1);
    if (stop >= 0)
        return stop;
    options.root = positional[0];
    options.zips.assign(positional.begin() + 1, positional.end());
    return -1;
}

void WriteManifest(const Ferry::Manifest& manifest, const std::string& output, Ferry::Executor& executor) {
    if (output != "-") {
        manifest.WriteToIniFile(output.c_str(), Ferry::IniMode::Auto, &executor);
        return;
    }
    std::string text = manifest.WriteToIniText();
    // The flush belongs to the check: fwrite may only fill the buffer, and a full disk or closed
    // pipe would then show up only when it is flushed.
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0)
        Ferry::g_logger->errorf(Ferry::lcFailure, "Failed to write to standard output");
}

// The archive a refusal names ("... in zip file \"PATH\""), if it is one of `zips`.
std::string RefusedArchive(const std::string& message, const std::vector<std::string>& zips) {
    const std::string marker = " in zip file \"";
    // The last marker counts, in case earlier text of the message holds the same words. A message
    // ending in: in zip file "/g/base/a.pk4" yields /g/base/a.pk4.
    const size_t start = message.rfind(marker);
    if (start == std::string::npos)
        return "";
    const size_t begin = start + marker.size();
    const size_t end = message.find('"', begin);
    if (end == std::string::npos)
        return "";
    const std::string path = message.substr(begin, end - begin);
    // The comparison is exact, which works because `zips` holds the very strings given to the
    // analysis. A path that itself contains a quote is cut short at it, matches nothing and gives
    // the empty string, so no hint is printed.
    return std::find(zips.begin(), zips.end(), path) != zips.end() ? path : "";
}

// Whether a normalized copy of `zip` would pass the analysis: the copy goes to a temporary
// directory, so the maintainer's archive stays as it is. Errors of the trial are not shown.
bool NormalizationWouldFix(const std::string& zip) {
    try {
        Ferry::ErrorsHeldHere quiet;
        TempDir temp;
        const std::string copy = temp.NewFile(".zip");
        Ferry::minizipNormalize(zip.c_str(), copy.c_str());
        Ferry::Manifest manifest;
        // The manifest is thrown away; what counts is whether this call throws. The root passed is
        // the copy's own directory, everything before the last '/', so that the copy lies below
        // its root: /tmp/x/1.zip goes with /tmp/x.
        manifest.AppendLocalZip(copy, copy.substr(0, copy.rfind('/')), "", nullptr);
        return true;
    } catch (const Ferry::ErrorException&) {
        // Only ErrorException means "would not help"; an exception of another type leaves this
        // function and takes the place of the refusal being handled in AnalyzeArchives.
        return false;
    }
}

// With --normalize the analysis may rewrite archives itself, so its errors pass straight through.
// Without it, a refusal is examined once to see if normalizing would cure it.
Ferry::Manifest AnalyzeArchives(const Options& options, const std::string& root, const std::vector<std::string>& zips,
                                Ferry::Executor& executor, const Ferry::ProgressCallback& progress) {
    if (options.normalize)
        return Ferry::DoAnalyze(root, zips, true, executor, progress);
    try {
        return Ferry::DoAnalyze(root, zips, false, executor, progress);
    } catch (const Ferry::ErrorException& e) {
        const std::string zip = RefusedArchive(e.what(), zips);
        if (!zip.empty() && NormalizationWouldFix(zip))
            fprintf(stderr,
                    "ferry analyze: %s: not in the normalized shape; run `ferry normalize` on it, or analyze with "
                    "--normalize\n",
                    zip.c_str());
        // Rethrows the original refusal, so the hint is only an addition and the command still
        // fails with the analysis's own error.
        throw;
    }
}

void Analyze(const Options& options) {
    if (!stdext::is_directory(options.root))
        Ferry::g_logger->errorf(Ferry::lcFailure, "Root %s is not a directory", options.root.c_str());
    // Root and named archives are both made canonical, so a symbolic link or ".." in one of them
    // does not keep an archive's path from starting with the root's.
    std::string root = stdext::canonical(options.root).string();
    std::vector<std::string> zips;
    if (options.zips.empty())
        zips = FindArchives(root);
    // Runs only for archives named on the command line; each must exist as a regular file before
    // any analysis starts. A name given twice stays in the list twice.
    for (const std::string& zip : options.zips) {
        if (!stdext::is_regular_file(zip))
            Ferry::g_logger->errorf(Ferry::lcFailure, "Archive %s is not a file", zip.c_str());
        zips.push_back(stdext::canonical(zip).string());
    }

    auto start = std::chrono::steady_clock::now();
    uint64_t bytesBefore = 0;
    // The total is what the progress display measures against. It is taken before the analysis,
    // since --normalize can change the sizes on disk.
    for (const std::string& zip : zips) bytesBefore += stdext::file_size(zip);
    Ferry::Executor executor(options.threads);
    Ferry::Manifest manifest;
    {
        // The inner scope ends the progress display before anything else is printed, and before
        // the manifest may go to the same terminal.
        TerminalProgress terminal("Analysing", bytesBefore);
        manifest = AnalyzeArchives(options, root, zips, executor, terminal.Callback());
    }
    // Taken here so that the reported time covers the analysis, not the stamping of packages or
    // the writing of the manifest.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const Ferry::Shared<std::string> package = options.package;
    for (int i = 0; i < manifest.size(); i++) manifest[i].package = package;
    WriteManifest(manifest, options.output, executor);

    uint64_t bytes = 0;  // after any normalization
    for (const std::string& zip : zips) bytes += stdext::file_size(zip);
    // The rate uses millions of bytes: 50000000 bytes in 2 seconds print as 25.0 MB/s. A measured
    // time of zero prints 0.0 instead of dividing by it.
    fprintf(stderr, "Analysed %d archives, %d files, %llu bytes in %.3f seconds (%.1f MB/s, %d threads)\n",
            int(zips.size()), manifest.size(), (unsigned long long)bytes, seconds,
            seconds > 0 ? double(bytes) * 1e-6 / seconds : 0.0, executor.Threads());
}

}  // namespace

// Sorting the relative paths makes the order of the archives independent of the order in which the
// directory is enumerated. Each result is prefixed with `root` as given, so a canonical root gives
// absolute paths.
std::vector<std::string> FindArchives(const std::string& root) {
    std::vector<std::string> relPaths = Ferry::EnumerateFilesInDirectory(root, true);
    std::sort(relPaths.begin(), relPaths.end());
    std::vector<std::string> zips;
    for (const std::string& rel : relPaths)
        if (stdext::iends_with(rel, ".zip") || stdext::iends_with(rel, ".pk4"))
            zips.push_back(root + "/" + rel);
    return zips;
}

int RunAnalyze(int argc, char** argv) {
    Options options;
    const int stop = ParseOptions(argc, argv, options);
    if (stop >= 0)
        return stop;
    return RunReportingErrors([&] { Analyze(options); });
}
