/*
 * Sets execute permission, tests whether files can be changed, and replaces small text files. The
 * functions share no state and work from paths, so an answer holds only for the moment of the
 * call. CanModifyFiles hands the first problem back as text, while the other two report failure
 * through errorf and rely on it not returning.
 */
#include "platform/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ferry/base/AtomicFile.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/UniqueFd.h"

using Ferry::g_logger;

namespace OsUtils {

void MarkAsExecutable(const std::string& filePath) {
    g_logger->debugf("Marking \"%s\" as executable", filePath.c_str());
    struct stat info;
    if (stat(filePath.c_str(), &info) != 0)
        g_logger->errorf(Ferry::lcFailure, "Could not mark file as executable: %s", filePath.c_str());
    // Keeps the permission, set-id and sticky bits and adds execute for owner, group and others:
    // 0644 becomes 0755, 0600 becomes 0711.
    const mode_t mode = (info.st_mode & 07777) | 0111;
    if (mode == (info.st_mode & 07777))
        return;
    if (chmod(filePath.c_str(), mode) != 0)
        g_logger->errorf(Ferry::lcFailure, "Could not mark file as executable: %s", filePath.c_str());
    // A mode change is durable only once its file is flushed.
    Ferry::SyncFileToDisk(filePath);
}

std::string CanModifyFiles(const std::vector<std::string>& filePaths, bool missingAllowed) {
    for (const std::string& path : filePaths) {
        // Opened without waiting: a FIFO under an archive's name must not hold the start.
        Ferry::UniqueFd reading(Ferry::OpenRegularFile(path, O_RDONLY));
        if (!reading) {
            if (errno == ENOENT && missingAllowed)
                continue;
            if (errno == ENOENT)
                return Ferry::formatMessage("File %s does not exist", path.c_str());
            return Ferry::formatMessage("File %s cannot be modified", path.c_str());
        }
        // Without O_TRUNC or O_CREAT this proves write access while leaving the contents alone and
        // creating nothing.
        Ferry::UniqueFd appending(open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC));
        if (!appending)
            return Ferry::formatMessage("File %s cannot be modified", path.c_str());
    }
    return "";
}

void WriteTextFile(const std::string& path, const std::string& text) {
    // What the player put at the name (a link, a FIFO) is refused, not replaced.
    struct stat info;
    // lstat examines the name itself, so a link is seen as a link even when its target is a
    // regular file. A missing name passes, since the file is then created.
    if (lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        const int error = S_ISLNK(info.st_mode) ? ELOOP : S_ISDIR(info.st_mode) ? EISDIR : EMEDIUMTYPE;
        g_logger->errorf(Ferry::lcCantOpenFile, "Failed to open file \"%s\" (%s)", path.c_str(),
                         Ferry::OpenFailureText(error).c_str());
    }
    Ferry::AtomicFile file(path);
    if (int error = file.Create())
        g_logger->errorf(Ferry::lcCantOpenFile, "Failed to open file \"%s\" (%s)", path.c_str(),
                         Ferry::OpenFailureText(error).c_str());
    // Close is checked too, because some write errors surface only there; Commit must come after
    // both.
    if (file.Write(text.data(), text.size()) != 0 || file.Close() != 0)
        g_logger->errorf(Ferry::lcFailure, "Failed to write file \"%s\"", path.c_str());
    file.Commit();
}

}  // namespace OsUtils
