/*
 * Small file helpers: setting execute permission, checking that files can be modified, and writing
 * a text file whole. CanModifyFiles returns its first problem as a message and an empty string for
 * success, while the other two report failure through the logger with lcFailure.
 */
#include "platform/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"

using Ferry::g_logger;

namespace OsUtils {

void MarkAsExecutable(const std::string& filePath) {
    g_logger->debugf("Marking \"%s\" as executable", filePath.c_str());
    struct stat info;
    // The mask strips the file-type bits and keeps the existing permissions: 0644 becomes 0755.
    if (stat(filePath.c_str(), &info) != 0 || chmod(filePath.c_str(), (info.st_mode & 07777) | 0111) != 0)
        g_logger->errorf(Ferry::lcFailure, "Could not mark file as executable: %s", filePath.c_str());
}

std::string CanModifyFiles(const std::vector<std::string>& filePaths, bool missingAllowed) {
    for (const std::string& path : filePaths) {
        // Opened without waiting: a FIFO under an archive's name must not hold the start.
        int reading = Ferry::OpenRegularFile(path, O_RDONLY);
        if (reading < 0) {
            if (errno == ENOENT && missingAllowed)
                continue;
            if (errno == ENOENT)
                return Ferry::formatMessage("File %s does not exist", path.c_str());
            return Ferry::formatMessage("File %s cannot be modified", path.c_str());
        }
        close(reading);
        // Opening for append without O_TRUNC or O_CREAT tests write access and leaves the contents
        // untouched.
        int appending = open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
        if (appending < 0)
            return Ferry::formatMessage("File %s cannot be modified", path.c_str());
        close(appending);
    }
    return "";
}

void WriteTextFile(const std::string& path, const std::string& text) {
    Ferry::StdioFileHolder file(path.c_str(), "w");
    bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    // Buffered data may fail to reach the disk only at closing, so both results count. Close comes
    // first in the condition so that it runs even after a short write.
    if (file.Close() != 0 || !written)
        g_logger->errorf(Ferry::lcFailure, "Failed to write file \"%s\"", path.c_str());
}

}  // namespace OsUtils
