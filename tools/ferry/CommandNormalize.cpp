/*
 * Rewrites one zip archive in normalized form by handing its path to the library, with the outcome
 * reported as the exit code.
 */
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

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
    CommandLine line("normalize", USAGE);
    std::vector<std::string> operands;
    const int stop = line.Parse(argc, argv, operands, 1, 2);
    if (stop >= 0)
        return stop;
    // A null second path asks for the rewrite in place; the operand count decides which it is.
    return RunReportingErrors(
        [&] { Ferry::minizipNormalize(operands[0].c_str(), operands.size() == 2 ? operands[1].c_str() : nullptr); });
}
