#include "platform/LogUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "ferry/base/FileUtils.h"
#include "ferry/base/ParseNumber.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/UniqueFd.h"

namespace {
FILE* logFile = nullptr;
constexpr long long LOG_MAX_AGE_SECONDS = 30LL * 24 * 3600;
const char LOG_FILE_PATTERN[] = "glr_installer_%lld.log";
// Runs started within the same second take the next free name.
const char LOG_FILE_PATTERN_NEXT[] = "glr_installer_%lld_%d.log";
constexpr int MAX_LOG_NAMES_PER_SECOND = 1000;

// A log of this run's own, created exclusively: never another run's log, nor a link's target.
FILE* CreateFreshLogFile(long long now) {
    for (int k = 0; k < MAX_LOG_NAMES_PER_SECOND; k++) {
        std::string name =
            k == 0 ? Ferry::formatMessage(LOG_FILE_PATTERN, now) : Ferry::formatMessage(LOG_FILE_PATTERN_NEXT, now, k);
        Ferry::UniqueFd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd) {
            FILE* file = fdopen(fd.get(), "w");
            if (file)
                fd.release();  // the stream's now
            return file;
        }
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}
const char LOG_FILE_PREFIX[] = "glr_installer_";
}  // namespace

void LoggerGlr::Message(Ferry::LogCode, Ferry::Severity severity, const char* message) {
    std::string line = Ferry::formatMessage("%s%s\n", Ferry::SeverityPrefix(severity), message);
    fputs(line.c_str(), stdout);
    fflush(stdout);
    if (logFile) {
        fputs(line.c_str(), logFile);
        fflush(logFile);
    }
}

void LoggerGlr::Init() {
    if (logFile)
        return;
    long long now = (long long)time(nullptr);
    logFile = CreateFreshLogFile(now);
    if (!logFile)
        throw Ferry::ErrorException("cannot open log file", Ferry::lcCantOpenFile);
    time_t nowTime = time_t(now);
    fprintf(logFile, "This is log file of glr_installer application.\nCreated at %s\n", ctime(&nowTime));
    fflush(logFile);
    PruneOldLogFiles(now, *this);
}

// The time stamp of a log file name: the prefix at the very start, then a non-negative decimal
// number (what follows it is not examined); -1 when the name does not qualify.
long long LogFileStamp(const std::string& rel) {
    const size_t prefixLength = sizeof(LOG_FILE_PREFIX) - 1;
    if (rel.compare(0, prefixLength, LOG_FILE_PREFIX) != 0)
        return -1;
    const std::string_view rest = std::string_view(rel).substr(prefixLength);
    long long stamp = -1;
    Ferry::ParseDecimal(rest.substr(0, rest.find_first_not_of("0123456789")), stamp);
    return stamp;
}

void PruneOldLogFiles(long long now, Ferry::Logger& logger) {
    std::string root = stdext::current_path().string();
    for (const std::string& rel : Ferry::EnumerateFilesInDirectory(root, true)) {
        long long stamp = LogFileStamp(rel);
        if (stamp >= 0 && now - stamp > LOG_MAX_AGE_SECONDS) {
            logger.infof("Removing old logfile: %s", rel.c_str());
            stdext::remove(rel);
        }
    }
}

std::string FormatFilenameWithDatetime(const char* format, const char* purpose) {
    static const time_t referenceTime = time(nullptr);
    struct tm calendar;
    gmtime_r(&referenceTime, &calendar);
    char buffer[1024] = {0};
    size_t length = strftime(buffer, sizeof(buffer), format, &calendar);
    if (length == 0 || length >= sizeof(buffer) - 1)
        Ferry::g_logger->errorf(Ferry::lcFailure, "Failed to format %s filename with datetime (%d)", purpose,
                                int(length));
    return buffer;
}
