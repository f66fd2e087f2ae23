#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ferry {

// Zipped INI storage: the INI text as the payload "data.ini" of a checksummed zip.
void WriteIniZipped(const char* path, const std::string& text);
// No more than MAX_INI_TEXT_SIZE bytes of text.
std::vector<uint8_t> ReadIniZipped(const char* path);

}  // namespace Ferry
