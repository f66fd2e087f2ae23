// Any bytes as a game archive: the scan's analysis either succeeds or refuses with the system's
// error, and what it accepts can be written as a manifest.
#include <cstdint>

#include "FuzzSupport.h"
#include "ferry/manifest/Manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::SilenceLogging();
    const std::string& dir = fuzz_support::ScratchDir();
    const std::string input = dir + "/pak000.pk4";
    fuzz_support::WriteWholeFile(input, data, size);
    try {
        Ferry::Manifest manifest;
        manifest.AppendLocalZip(input, dir, "game");
        (void)manifest.WriteToIni();
    } catch (const Ferry::ErrorException&) {
    }
    return 0;
}
