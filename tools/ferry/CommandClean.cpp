#include <cstdio>

#include "Commands.h"
#include "ferry/base/RunLock.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/update/Clean.h"
#include "ferry/update/DownloadStore.h"

int RunClean(int argc, char** argv) {
    if (argc != 1) {
        fputs("Usage: ferry clean ROOT\n", stderr);
        return 2;
    }
    return RunReportingErrors([&] {
        const std::string root = stdext::canonical(argv[0]).string();
        Ferry::RunLock lock(root);
        Ferry::DoClean(root);
        Ferry::RecoverDownloadStore(root);  // verified downloads stay, sealed, for the next update
    });
}
