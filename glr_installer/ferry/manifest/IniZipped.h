#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ferry {

class Executor;

// Zipped INI storage: the INI text as the payload "data.ini" of a checksummed zip; written on
// the executor's workers when one is given.
void WriteIniZipped(const char* path, const std::string& text, Executor* executor = nullptr);
// No more than MAX_INI_TEXT_SIZE bytes of text.
std::vector<uint8_t> ReadIniZipped(const char* path);

}  // namespace Ferry
