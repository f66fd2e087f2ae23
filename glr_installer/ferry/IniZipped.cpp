#include "IniZipped.h"

#include "Logging.h"

namespace Ferry {

// Placeholder until checksummed zips exist in the library.
void WriteIniZipped(const char*, const std::string&) {
    g_logger->errorf(lcFailure, "Zipped INI files are not supported yet");
}

std::string ReadIniZipped(const char*) {
    g_logger->errorf(lcFailure, "Zipped INI files are not supported yet");
}

}  // namespace Ferry
