#pragma once

#include <string>
#include <vector>

namespace stdext {

// Appends to `out` (cleared first) every maximal run of characters not in `delimiters`.
void split(std::vector<std::string>& out, const std::string& text, const char* delimiters);
std::string join(const std::vector<std::string>& items, const std::string& separator);
// Removes every character of `characters` from both ends of `text`, in place.
void trim(std::string& text, const char* characters);

// Equal strings count as a match (unlike Ferry::StartsWith).
bool starts_with(const std::string& text, const std::string& prefix);
// Case-insensitive for ASCII letters only.
bool istarts_with(const std::string& text, const std::string& prefix);
bool iends_with(const std::string& text, const std::string& suffix);

}  // namespace stdext
