// INI text of any bytes: parsing either succeeds or throws the system's error, and what it
// parsed formats back into text that parses to the same data (manifests and state files are
// written by formatting and read back by parsing).
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "ferry/base/Ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::SilenceLogging();
    Ferry::IniData parsed;
    try {
        parsed = Ferry::ParseIniText(reinterpret_cast<const char*>(data), size);
    } catch (const Ferry::ErrorException&) {
        return 0;
    }
    const std::string text = Ferry::FormatIniText(parsed);
    if (Ferry::ParseIniText(text.data(), text.size()) != parsed)
        abort();
    return 0;
}
