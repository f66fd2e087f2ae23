/*
 * Small string helpers built on std::string searches. The two case-insensitive tests compare
 * through EqualFolded, which folds ASCII letters one by one and expects its callers to have
 * checked the lengths.
 */
#include "ferry/base/StdString.h"

#include <cstring>

namespace stdext {

namespace {
// Unlike tolower, independent of the locale and defined for negative char values.
char FoldAscii(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool EqualFolded(const char* a, const char* b, size_t length) {
    for (size_t i = 0; i < length; i++)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}
}  // namespace

// Empty fields vanish: "a,,b," split at "," gives "a" and "b". text must not be an element of out,
// which is cleared first.
void split(std::vector<std::string>& out, const std::string& text, const char* delimiters) {
    out.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t begin = text.find_first_not_of(delimiters, pos);
        if (begin == std::string::npos)
            break;
        size_t end = text.find_first_of(delimiters, begin);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(begin, end - begin));
        pos = end;
    }
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
    std::string result;
    for (size_t i = 0; i < items.size(); i++) {
        if (i > 0)
            result += separator;
        result += items[i];
    }
    return result;
}

void trim(std::string& text, const char* characters) {
    size_t begin = text.find_first_not_of(characters);
    // Nothing but characters to remove, or an empty text.
    if (begin == std::string::npos) {
        text.clear();
        return;
    }
    size_t end = text.find_last_not_of(characters);
    // For " ab " begin is 1 and end is 2, so two characters remain.
    text = text.substr(begin, end - begin + 1);
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool istarts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && EqualFolded(text.data(), prefix.data(), prefix.size());
}

bool iends_with(const std::string& text, const std::string& suffix) {
    // The length test must come first: with a longer suffix the comparison would start before the
    // text.
    return text.size() >= suffix.size() &&
           EqualFolded(text.data() + text.size() - suffix.size(), suffix.data(), suffix.size());
}

}  // namespace stdext
