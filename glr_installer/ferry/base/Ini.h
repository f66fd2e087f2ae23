#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Ferry {

class Executor;

// Ordered (key, value) pairs; duplicates allowed and kept.
using IniSect = std::vector<std::pair<std::string, std::string>>;
// Ordered (section name, pairs); duplicate names stay separate entries.
using IniData = std::vector<std::pair<std::string, IniSect>>;

enum class IniMode {
    Auto = 0,    // zipped when the path ends in 'z', plain otherwise
    Plain = 1,   // a text file
    Zipped = 2,  // a checksummed zip with the payload entry "data.ini"
};

// The most text an INI file (a manifest, the configuration, a state file) may hold, plain or
// inflated from its zip: far above any real manifest, far below what would exhaust memory.
constexpr uint64_t MAX_INI_TEXT_SIZE = 128u << 20;

void WriteIniFile(const char* path, const IniData& data, IniMode mode = IniMode::Auto);
// Refuses a file that is no regular file or holds more than MAX_INI_TEXT_SIZE bytes of text.
IniData ReadIniFile(const char* path, IniMode mode = IniMode::Auto);

// The text form written by WriteIniFile, and its parser (exposed for tests and fuzzing).
std::string FormatIniText(const IniData& data);
IniData ParseIniText(const char* text, size_t length);

// The same file form one section at a time, for data too large to hold twice: a manifest of a
// big archive as text and as IniData would be several times the size of its records.
void AppendIniSectionText(std::string& text, const std::string& name, const IniSect& pairs);
// One "key=value" line of a section, as AppendIniSectionText writes it.
void AppendIniPair(std::string& text, std::string_view key, std::string_view value);
// Calls `onSection` for every section in order; it may move the name and pairs away.
void ForEachIniSection(const char* text, size_t length, const std::function<void(std::string&, IniSect&)>& onSection);
// A zipped one is written on the executor's workers when one is given.
void WriteIniText(const char* path, const std::string& text, IniMode mode = IniMode::Auto,
                  Executor* executor = nullptr);
void ForEachIniSectionOfFile(const char* path, IniMode mode,
                             const std::function<void(std::string&, IniSect&)>& onSection);

}  // namespace Ferry
