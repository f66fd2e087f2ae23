/*
 * Asks the file system for its available space and turns the library's all-ones value for
 * "unknown" into 0.
 */
#include "platform/DiskSpace.h"

#include <cstdint>

#include "ferry/base/StdFilesystem.h"

namespace OsUtils {

uint64_t GetAvailableDiskSpace(const std::string& path) {
    stdext::space_info info = stdext::space(path);
    if (info.available == UINT64_MAX)
        return 0;
    return info.available;
}

}  // namespace OsUtils
