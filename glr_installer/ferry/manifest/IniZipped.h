#pragma once

#include <string>

namespace Ferry {

// Zipped INI storage: the INI text as the payload "data.ini" of a checksummed zip.
void WriteIniZipped(const char* path, const std::string& text);
std::string ReadIniZipped(const char* path);

}  // namespace Ferry
