// Prints what the installer learns about its own executable, before and after start-up moves
// the working directory, so tests can start it from anywhere with any argv[0].

#include <cstdio>

#include "ferry/base/Logging.h"
#include "platform/ExecutablePath.h"

int main(int argc, char** argv) {
    (void)argc;
    try {
        OsUtils::InitArgs(argv[0]);
        printf("path=%s\n", OsUtils::GetExecutablePath().c_str());
        printf("dir=%s\n", OsUtils::GetExecutableDir().c_str());
        printf("name=%s\n", OsUtils::GetExecutableName().c_str());
        OsUtils::SetCwd("/");
        printf("path after cd=%s\n", OsUtils::GetExecutablePath().c_str());
    } catch (const Ferry::ErrorException& e) {
        printf("error=%s\n", e.what());
        return 1;
    }
    return 0;
}
