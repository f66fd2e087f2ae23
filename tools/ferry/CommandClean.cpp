#include <cstdio>

#include "Commands.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/update/Clean.h"

int RunClean(int argc, char** argv) {
    if (argc != 1) {
        fputs("Usage: ferry clean ROOT\n", stderr);
        return 2;
    }
    return RunReportingErrors([&] { Ferry::DoClean(stdext::canonical(argv[0]).string()); });
}
