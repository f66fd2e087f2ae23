#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace Ferry {

// Reads "FIRST-LAST/TOTAL" (the value of a Content-Range header after "bytes ") into the
// half-open range [FIRST, LAST + 1) and TOTAL. False, with nothing changed, when the numbers
// are missing ("*/1000"), not plain digits, reversed or too large for 32-bit offsets.
bool ParseContentRangeValue(const char* text, std::pair<uint32_t, uint32_t>& range, uint32_t& total);
// Reads the "*/TOTAL" of an unsatisfied range; false when it is not one.
bool ParseUnsatisfiedRangeValue(const char* text, uint32_t& total);

// A Content-Type value: "type/subtype" in lower case, and its parameters with lower-case names
// and their values unquoted.
struct MediaType {
    std::string type;
    std::map<std::string, std::string> parameters;
};
// Reads a media type as HTTP and MIME write it: any letter case in names, optional white space
// around ";" and "=", parameters in any order, values as tokens or quoted strings (with
// backslash escapes). False when the text is not one.
bool ParseMediaType(const std::string& value, MediaType& media);

}  // namespace Ferry
