// Any bytes as a game archive: the analysis of the scan and the normalization either succeed
// or refuse with the system's error.
#include <cstdint>
#include <cstdio>

#include "FuzzSupport.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/zip/Normalize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::SilenceLogging();
    const std::string& dir = fuzz_support::ScratchDir();
    const std::string input = dir + "/pak000.pk4";
    const std::string output = dir + "/normalized.pk4";
    fuzz_support::WriteWholeFile(input, data, size);
    try {
        Ferry::Manifest manifest;
        manifest.AppendLocalZip(input, dir, "game");
        (void)manifest.WriteToIni();
    } catch (const Ferry::ErrorException&) {
    }
    try {
        Ferry::minizipNormalize(input.c_str(), output.c_str());
    } catch (const Ferry::ErrorException&) {
    }
    remove(output.c_str());
    remove((dir + "/__normalized__normalized.pk4").c_str());
    return 0;
}
