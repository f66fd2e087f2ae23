// Any bytes as a player's archive repaired in place: normalization either refuses, leaving the
// input as it was and nothing beside it, or writes an archive that the analysis accepts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/zip/Normalize.h"

namespace {

std::string ReadBack(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        abort();
    std::string bytes;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.append(buffer, n);
    fclose(file);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::SilenceLogging();
    const std::string dir = fuzz_support::ScratchDir() + "/normalize";
    std::filesystem::create_directories(dir);
    const std::string input = dir + "/pak000.pk4";
    fuzz_support::WriteWholeFile(input, data, size);
    bool normalized = false;
    try {
        Ferry::minizipNormalize(input.c_str(), nullptr);
        normalized = true;
    } catch (const Ferry::ErrorException&) {
    }
    if (!normalized && ReadBack(input) != std::string(reinterpret_cast<const char*>(data), size))
        abort();  // a refusal changed the player's archive
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        (void)entry;
        files++;
    }
    if (files != 1)
        abort();  // a temporary was left beside it
    if (normalized) {
        Ferry::Manifest manifest;
        try {
            manifest.AppendLocalZip(input, dir, "game");
        } catch (const Ferry::ErrorException&) {
            abort();  // normalization wrote what the system cannot read
        }
    }
    return 0;
}
