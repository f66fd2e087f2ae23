/*
 * Checks the command line of the normalize command and hands the paths to Ferry::minizipNormalize
 * under RunReportingErrors. Requested help goes to standard output with status 0, wrong usage to
 * standard error with 2.
 */
#include <cstdio>
#include <cstring>
#include <exception>

#include "Commands.h"
#include "ferry/base/Logging.h"
#include "ferry/zip/Normalize.h"

namespace {

const char* const USAGE =
    "Usage: ferry normalize ZIP [OUT]\n"
    "Rewrites ZIP (in place, or into OUT) with file entries only, in name order, without extra\n"
    "fields, comments or data descriptors; compressed data is copied unchanged.\n";

}  // namespace

int RunNormalize(int argc, char** argv) {
    if (argc == 1 && (strcmp(argv[0], "--help") == 0 || strcmp(argv[0], "-h") == 0)) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (argc < 1 || argc > 2) {
        fputs(USAGE, stderr);
        return 2;
    }
    // A null second path stands for rewriting ZIP in place.
    return RunReportingErrors([&] { Ferry::minizipNormalize(argv[0], argc == 2 ? argv[1] : nullptr); });
}
