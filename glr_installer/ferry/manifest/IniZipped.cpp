#include "ferry/manifest/IniZipped.h"

#include <cstdint>
#include <vector>

#include "ferry/base/Ini.h"
#include "ferry/manifest/ChecksummedZip.h"

namespace Ferry {

namespace {
const char* const INI_PAYLOAD_NAME = "data.ini";
}

void WriteIniZipped(const char* path, const std::string& text, Executor* executor) {
    WriteChecksummedZip(path, text.data(), uint32_t(text.size()), INI_PAYLOAD_NAME, executor);
}

std::vector<uint8_t> ReadIniZipped(const char* path) {
    return ReadChecksummedZip(path, INI_PAYLOAD_NAME, MAX_INI_TEXT_SIZE);
}

}  // namespace Ferry
