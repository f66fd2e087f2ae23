// The closing line of a long phase in the installer's log: "Analysed 3,296 MB in 18.1 s (182 MB/s)".
#pragma once

#include <regex>
#include <string>

#include "support/TestSupport.h"

namespace testing_support {

// True when some logged line is `verb` (a regular expression), an amount when `withAmount`, and
// a duration with the optional speed.
inline bool HasPhaseLine(const CapturingLogger& log, const std::string& verb, bool withAmount) {
    const std::string amount = withAmount ? R"( [0-9][0-9.,]* (bytes?|kB|MB))" : "";
    const std::regex line(verb + amount +
                          R"( in ([0-9]+\.[0-9] s|[0-9]+ min [0-9]+ s)( \([0-9.,]+ (bytes|kB|MB)/s\))?)");
    for (const CapturingLogger::Line& logged : log.lines)
        if (std::regex_match(logged.text, line))
            return true;
    return false;
}

}  // namespace testing_support
