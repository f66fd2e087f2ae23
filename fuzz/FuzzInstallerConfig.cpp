// The server's installer configuration: validation of any INI text and of the lines before its
// first section, then every query the wizard makes of a configuration that passed.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ferry/base/Ini.h"
#include "state/InstallerConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::SilenceLogging();
    MirrorChoosingRandom().seed(1);
    InstallerConfig config;
    try {
        const std::string text(reinterpret_cast<const char*>(data), size);
        config.InitFromIni(Ferry::ParseIniText(text.data(), text.size()));
        config.ReadPreamble(text);
    } catch (const Ferry::ErrorException&) {
        return 0;
    }
    try {
        // No mirror preferred, and the first one preferred.
        std::vector<std::string> preferred = {""};
        for (const std::string& mirror : config.GetAllMirrors()) {
            preferred.push_back(mirror);
            break;
        }
        (void)config.GetDefaultVersion();
        for (const std::string& version : config.GetAllVersions()) {
            (void)config.GetFolderPath(version);
            (void)config.GetProvidedVersions(version);
            for (const std::string& mirror : preferred) {
                for (const InstallerConfig::ProcessedUrl& url : config.GetManifestUrls(version))
                    (void)config.GetUrlWeight(url, mirror);
                for (const InstallerConfig::ProcessedUrl& url : config.GetTransferCopyUrls(version))
                    (void)config.GetUrlWeight(url, mirror);
                (void)config.ChooseTransferCopyUrl(version, mirror);
                for (bool trustedOnly : {false, true}) {
                    try {
                        (void)config.ChooseManifestUrl(version, trustedOnly, mirror);
                    } catch (const Ferry::ErrorException&) {
                    }
                }
            }
        }
    } catch (const Ferry::ErrorException&) {
    }
    return 0;
}
