/*
 * Silences the global logger and gives each process its own scratch directory, where targets that
 * read from a path put their input.
 */
#include "FuzzSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fuzz_support {

void SilenceLogging() {
    // The console logger stays referenced here, or the leak checker would report it.
    static Ferry::Logger* const console = Ferry::g_logger;
    static SilentLogger silent;
    (void)console;
    Ferry::g_logger = &silent;
}

const std::string& ScratchDir() {
    // Built on the first call only; process 4321 with FUZZ_SCRATCH=/x gets /x/ferry_fuzz_4321.
    static const std::string dir = [] {
        const char* base = getenv("FUZZ_SCRATCH");
        if (!base || !*base)
            base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string path = std::string(base) + "/ferry_fuzz_" + std::to_string(getpid());
        std::filesystem::create_directories(path);
        // Static because the captureless atexit handler cannot reach the local path; constructed
        // before the registration, so it is still alive when the handler runs.
        static const std::string removed = path;
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removed, ignored);
        });
        return path;
    }();
    return dir;
}

void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        abort();
    if (size > 0 && fwrite(data, 1, size, file) != size)
        abort();
    fclose(file);
}

}  // namespace fuzz_support
