#pragma once

#include <cstdint>
#include <string>

namespace OsUtils {

// Bytes available to an unprivileged process on the file system holding `path`; 0 if unknown.
uint64_t GetAvailableDiskSpace(const std::string& path);

}  // namespace OsUtils
