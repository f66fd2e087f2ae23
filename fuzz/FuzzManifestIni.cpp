// Manifests read from INI text, against a local root and against a mirror's URL: any text
// either becomes records or is refused with the system's error. The text comes through the
// file reader, with its size cap, as a downloaded manifest does.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "ferry/base/Ini.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/manifest/Manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::SilenceLogging();
    const std::string path = fuzz_support::ScratchDir() + "/manifest.ini";
    fuzz_support::WriteWholeFile(path, data, size);
    Ferry::IniData ini;
    try {
        ini = Ferry::ReadIniFile(path.c_str(), Ferry::IniMode::Plain);
    } catch (const Ferry::ErrorException&) {
        return 0;
    }
    for (const char* root : {"/games/gloamreach", "http://mirror.example.net/gloamreach/"}) {
        try {
            Ferry::Manifest manifest;
            manifest.ReadFromIni(ini, root);
            (void)manifest.WriteToIni();
        } catch (const Ferry::ErrorException&) {
        }
    }
    return 0;
}
