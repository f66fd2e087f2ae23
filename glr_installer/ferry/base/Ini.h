#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Ferry {

// Ordered (key, value) pairs; duplicates allowed and kept.
using IniSect = std::vector<std::pair<std::string, std::string>>;
// Ordered (section name, pairs); duplicate names stay separate entries.
using IniData = std::vector<std::pair<std::string, IniSect>>;

// The most text an INI file (a manifest, the configuration, a state file) may hold, plain or
// inflated from its zip: far above any real manifest, far below what would exhaust memory.
constexpr uint64_t MAX_INI_TEXT_SIZE = 128u << 20;

// Plain text files; ferry/manifest/IniZipped.h reads and writes zipped ones too.
void WritePlainIniFile(const char* path, const IniData& data);
// Refuses a file that is no regular file or holds more than MAX_INI_TEXT_SIZE bytes of text.
IniData ReadPlainIniFile(const char* path);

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
void WritePlainIniText(const char* path, const std::string& text);
void ForEachIniSectionOfPlainFile(const char* path, const std::function<void(std::string&, IniSect&)>& onSection);

}  // namespace Ferry
