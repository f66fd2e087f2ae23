// Any bytes as a checksummed zip (a manifest fetched from a mirror, the installer's own update):
// reading the stored digest, the verified payload and the zipped INI either succeed or refuse
// with the system's error.
#include <cstdint>

#include "FuzzSupport.h"
#include "ferry/base/Ini.h"
#include "ferry/manifest/ChecksummedZip.h"
#include "ferry/manifest/IniZipped.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::SilenceLogging();
    const std::string path = fuzz_support::ScratchDir() + "/manifest.iniz";
    fuzz_support::WriteWholeFile(path, data, size);
    try {
        (void)Ferry::GetHashOfChecksummedZip(path.c_str());
    } catch (const Ferry::ErrorException&) {
    }
    try {
        (void)Ferry::ReadChecksummedZip(path.c_str(), "data.ini");
    } catch (const Ferry::ErrorException&) {
    }
    try {
        (void)Ferry::ReadIniFile(path.c_str(), Ferry::IniMode::Zipped);
    } catch (const Ferry::ErrorException&) {
    }
    return 0;
}
