#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ferry/base/Ini.h"

namespace Ferry {

class Executor;

enum class IniMode {
    Auto = 0,    // zipped when the path ends in 'z', plain otherwise
    Plain = 1,   // a text file
    Zipped = 2,  // a checksummed zip with the payload entry "data.ini"
};

// INI files plain or zipped (a zipped one is a checksummed zip, which this layer knows and the
// base layer does not). Refuses a file that is no regular file or holds more than
// MAX_INI_TEXT_SIZE bytes of text.
void WriteIniFile(const char* path, const IniData& data, IniMode mode = IniMode::Auto);
IniData ReadIniFile(const char* path, IniMode mode = IniMode::Auto);
// A zipped one is written on the executor's workers when one is given.
void WriteIniText(const char* path, const std::string& text, IniMode mode = IniMode::Auto,
                  Executor* executor = nullptr);
void ForEachIniSectionOfFile(const char* path, IniMode mode,
                             const std::function<void(std::string&, IniSect&)>& onSection);

// Zipped INI storage: the INI text as the payload "data.ini" of a checksummed zip; written on
// the executor's workers when one is given.
void WriteIniZipped(const char* path, const std::string& text, Executor* executor = nullptr);
// No more than MAX_INI_TEXT_SIZE bytes of text.
std::vector<uint8_t> ReadIniZipped(const char* path);

}  // namespace Ferry
