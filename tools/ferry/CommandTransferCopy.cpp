/*
 * Makes a deflated copy of a published version and reports its size and the time taken. The
 * options are parsed into the settings and a thread count, then the library does the work on one
 * executor while a terminal display follows its progress. The totals it returns go to standard
 * output.
 */
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "TerminalProgress.h"
#include "ferry/base/Executor.h"
#include "ferry/base/ParseNumber.h"
#include "ferry/manifest/TransferCopy.h"
#include "ferry/zip/StrongDeflate.h"

namespace {

const char* const USAGE =
    "Usage: ferry transfer-copy VERSION_DIR OUT_DIR [--level N] [--threads N]\n"
    "\n"
    "Writes the transfer copy of the published version in VERSION_DIR into OUT_DIR: every .zip\n"
    "and .pk4 again at the same path, with the same files, names, times and attributes, each\n"
    "stored file deflated (kept stored where that is not smaller), and the copy's manifest,\n"
    "OUT_DIR/manifest.iniz. The same version gives the same bytes.\n"
    "  --level N     libdeflate level, 1 to 12 (default 12, the strongest)\n"
    "  --threads N   worker threads; 0 (the default) means one per hardware thread\n";

}  // namespace

int RunTransferCopy(int argc, char** argv) {
    CommandLine line("transfer-copy", USAGE);
    Ferry::DeflatedCopySettings settings;
    int threads = 0;
    // Runs during Parse, so a bad level is refused before any work starts.
    line.Value("--level", [&](const char* value) {
        uint64_t level = 0;
        // ParseDecimal is given the upper limit, but 0 is a valid number to it, so the lower limit
        // needs its own test.
        if (Ferry::ParseDecimal(value, uint64_t(Ferry::STRONG_DEFLATE_MAX_LEVEL), level) != Ferry::NumberFault::None ||
            level < 1)
            return line.Refuse(std::string("--level takes 1 to 12, not '") + value + "'");
        settings.level = int(level);
        return true;
    });
    line.Threads(threads);
    std::vector<std::string> operands;
    const int stop = line.Parse(argc, argv, operands, 2, 2);
    if (stop >= 0)
        return stop;
    return RunReportingErrors([&] {
        // A steady clock, so that setting the system time during a long run does not distort the
        // duration.
        const auto start = std::chrono::steady_clock::now();
        Ferry::Executor executor(threads);
        Ferry::TransferCopyResult result;
        {
            // Scoped so that the progress display is gone before the summary is printed.
            TerminalProgress terminal("Deflating");
            result = Ferry::MakeTransferCopy(operands[0], operands[1], executor, settings, terminal.Callback());
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const Ferry::DeflatedCopyTotals& t = result.totals;
        printf("%zu archives, %llu files (%llu deflated), %llu bytes of data in the version, %llu in the copy\n",
               result.archives.size(), (unsigned long long)t.entries, (unsigned long long)t.deflated,
               (unsigned long long)t.sourceDataBytes, (unsigned long long)t.copyDataBytes);
        printf("manifest: %s\n", result.manifestPath.c_str());
        // On standard error because the time differs between runs. The count is asked of the
        // executor, since `threads` may be 0.
        fprintf(stderr, "Made the transfer copy in %.3f seconds (%d threads)\n", seconds, executor.Threads());
    });
}
