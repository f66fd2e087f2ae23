/*
 * Sends each log message to standard output and, once Init has opened it, to a log file in the
 * working directory. Message and Init share logFile: while it is null, messages reach only the
 * console, and once it is set, further Init calls return at once. Init also prunes old logs by the
 * time in their names.
 */
#include "LogUtils.h"

#include <cstdio>
#include <ctime>

#include "StdFilesystem.h"
#include "Utils.h"

namespace {
FILE* logFile = nullptr;
constexpr long long LOG_MAX_AGE_SECONDS = 30LL * 24 * 3600;
const char LOG_FILE_PATTERN[] = "glr_installer_%lld.log";
const char LOG_FILE_PREFIX[] = "glr_installer_";
}  // namespace

void LoggerGlr::Message(Ferry::LogCode, Ferry::Severity severity, const char* message) {
    std::string line = Ferry::formatMessage("%s%s\n", Ferry::SeverityPrefix(severity), message);
    fputs(line.c_str(), stdout);
    // Flushing after each line keeps earlier messages if the process dies.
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
    std::string name = Ferry::formatMessage(LOG_FILE_PATTERN, now);
    logFile = fopen(name.c_str(), "wt");
    if (!logFile)
        throw Ferry::ErrorException("cannot open log file", Ferry::lcCantOpenFile);
    time_t nowTime = time_t(now);
    fprintf(logFile, "This is log file of glr_installer application.\nCreated at %s\n", ctime(&nowTime));
    fflush(logFile);
    PruneOldLogFiles(now);
}

void PruneOldLogFiles(long long now) {
    std::string root = stdext::current_path().string();
    for (const std::string& rel : Ferry::EnumerateFilesInDirectory(root, true)) {
        if (rel.compare(0, sizeof(LOG_FILE_PREFIX) - 1, LOG_FILE_PREFIX) != 0)
            continue;
        long long stamp = -1;
        if (sscanf(rel.c_str(), LOG_FILE_PATTERN, &stamp) != 1 || stamp < 0)
            continue;
        // A log exactly 2592000 seconds old is still kept; one second more and it is removed.
        if (now - stamp > LOG_MAX_AGE_SECONDS) {
            Ferry::g_logger->infof("Removing old logfile: %s", rel.c_str());
            stdext::remove(rel);
        }
    }
}

std::string FormatFilenameWithDatetime(const char* format, const char* purpose) {
    // Fixed at the first call, so later calls with the same format return the same name.
    static const time_t referenceTime = time(nullptr);
    struct tm calendar;
    gmtime_r(&referenceTime, &calendar);
    char buffer[1024] = {0};
    size_t length = strftime(buffer, sizeof(buffer), format, &calendar);
    // strftime returns 0 when the text does not fit; errorf then throws.
    if (length == 0 || length >= sizeof(buffer) - 1)
        Ferry::g_logger->errorf(Ferry::lcFailure, "Failed to format %s filename with datetime (%d)", purpose,
                                int(length));
    return buffer;
}
