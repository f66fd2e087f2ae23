#include "ferry/manifest/IniZipped.h"

#include <cstdint>
#include <vector>

#include "ferry/manifest/ChecksummedZip.h"

namespace Ferry {

namespace {
const char* const INI_PAYLOAD_NAME = "data.ini";
}

void WriteIniZipped(const char* path, const std::string& text) {
    WriteChecksummedZip(path, text.data(), uint32_t(text.size()), INI_PAYLOAD_NAME);
}

std::string ReadIniZipped(const char* path) {
    std::vector<uint8_t> bytes = ReadChecksummedZip(path, INI_PAYLOAD_NAME);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace Ferry
