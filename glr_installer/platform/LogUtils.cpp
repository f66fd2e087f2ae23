/*
 * Gives a run its own log file in the working directory, copies messages to it and to standard
 * output, and removes logs that are too old. Init opens the file before it prunes, so the removals
 * are themselves logged. The name patterns, the limit on same-second names and the checks in
 * LogFileStamp must agree, or pruning would miss logs written here. The open file and the echo
 * switch belong to the process, not to one LoggerGlr, and no lock guards them.
 */
#include "platform/LogUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "ferry/base/FileUtils.h"
#include "ferry/base/ParseNumber.h"
#include "ferry/base/UniqueFd.h"

namespace {
// Null until Init succeeds; messages before that reach only the console, if echo is on.
FILE* logFile = nullptr;
bool consoleEcho = true;
constexpr long long LOG_MAX_AGE_SECONDS = 30LL * 24 * 3600;
const char LOG_FILE_PATTERN[] = "glr_installer_%lld.log";
// Runs started within the same second take the next free name.
const char LOG_FILE_PATTERN_NEXT[] = "glr_installer_%lld_%d.log";
// Covers the plain name plus the variants _1 to _999.
constexpr int MAX_LOG_NAMES_PER_SECOND = 1000;

// A log of this run's own, created exclusively: never another run's log, nor a link's target.
FILE* CreateFreshLogFile(long long now) {
    for (int k = 0; k < MAX_LOG_NAMES_PER_SECOND; k++) {
        std::string name =
            k == 0 ? Ferry::formatMessage(LOG_FILE_PATTERN, now) : Ferry::formatMessage(LOG_FILE_PATTERN_NEXT, now, k);
        Ferry::UniqueFd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd) {
            // Until release, `fd` still owns the descriptor, so a failed fdopen does not leak it.
            FILE* file = fdopen(fd.get(), "w");
            if (file)
                fd.release();  // the stream's now
            return file;
        }
        // Only a taken name is worth another try; a fault such as a read-only directory would
        // repeat for each of them.
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}
const char LOG_FILE_PREFIX[] = "glr_installer_";
}  // namespace

void LoggerGlr::Message(Ferry::LogCode, Ferry::Severity severity, const char* message) {
    std::string line = Ferry::formatMessage("%s%s\n", Ferry::SeverityPrefix(severity), message);
    if (consoleEcho) {
        fputs(line.c_str(), stdout);
        fflush(stdout);
    }
    // Flushed after each line, so the log is complete up to the last message even if the process
    // dies.
    if (logFile) {
        fputs(line.c_str(), logFile);
        fflush(logFile);
    }
}

void LoggerGlr::SetConsoleEcho(bool echo) {
    consoleEcho = echo;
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

namespace {

// A decimal number as "%lld" or "%d" print a non-negative one: digits, no leading zero.
bool IsPrintedNumber(std::string_view text) {
    // Leading zeros are refused because the patterns never print them, so a name such as
    // "glr_installer_007.log" is not taken for a log.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos &&
           (text.size() == 1 || text[0] != '0');
}

}  // namespace

// "glr_installer_1700000000.log" and "glr_installer_1700000000_2.log" both give 1700000000, while
// the endings "_0", "_02" and "_1000" give -1.
long long LogFileStamp(const std::string& name) {
    const std::string_view prefix = LOG_FILE_PREFIX, suffix = ".log";
    std::string_view rest = name;
    // Demands at least one character between prefix and suffix, which also keeps the substr
    // positions below from wrapping.
    if (rest.size() <= prefix.size() + suffix.size() || rest.substr(0, prefix.size()) != prefix ||
        rest.substr(rest.size() - suffix.size()) != suffix)
        return -1;
    rest = rest.substr(prefix.size(), rest.size() - prefix.size() - suffix.size());
    const size_t underscore = rest.find('_');
    // With no underscore the position is npos, and substr then takes the whole text.
    const std::string_view stampText = rest.substr(0, underscore);
    if (underscore != std::string_view::npos) {
        // The same-second variants CreateFreshLogFile makes: "_1" up to the last it tries.
        const std::string_view variant = rest.substr(underscore + 1);
        int k = 0;
        if (!IsPrintedNumber(variant) || Ferry::ParseDecimal(variant, k) != Ferry::NumberFault::None || k < 1 ||
            k >= MAX_LOG_NAMES_PER_SECOND)
            return -1;
    }
    long long stamp = -1;
    if (!IsPrintedNumber(stampText) || Ferry::ParseDecimal(stampText, stamp) != Ferry::NumberFault::None)
        return -1;
    return stamp;
}

void PruneOldLogFiles(long long now, Ferry::Logger& logger) {
    // Only the directory's own entries, examined without following links: a player's folder or
    // link under a log's name is never entered, and never removed.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("."), closedir);
    if (!dir)
        return;
    // Checks and removals go through this descriptor, so they act on the directory that was listed
    // even if the working directory changes. It belongs to `dir` and must not be closed
    // separately.
    const int dirFd = dirfd(dir.get());
    // Names are copied and removed only after the listing ends, since an entry's storage may be
    // reused by the next readdir and deleting would alter the directory being read.
    std::vector<std::string> old;
    while (const dirent* entry = readdir(dir.get())) {
        long long stamp = LogFileStamp(entry->d_name);
        struct stat info;
        // A log exactly 2592000 seconds old is kept, as is one stamped in the future, whose age is
        // negative. The name and age tests spare other entries the fstatat.
        if (stamp >= 0 && now - stamp > LOG_MAX_AGE_SECONDS &&
            fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            old.push_back(entry->d_name);
    }
    for (const std::string& name : old) {
        logger.infof("Removing old logfile: %s", name.c_str());
        // Without AT_REMOVEDIR: should a folder take the name meanwhile, it stays.
        if (unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT)
            logger.warningf("Cannot remove old logfile %s: %s", name.c_str(), strerror(errno));
    }
}

std::string FormatFilenameWithDatetime(const char* format, const char* purpose) {
    // Taken once, so names formatted at different moments of a run carry the same time.
    static const time_t referenceTime = time(nullptr);
    struct tm calendar;
    gmtime_r(&referenceTime, &calendar);
    char buffer[1024] = {0};
    // strftime returns 0 when the result does not fit, but also when it is empty, so an empty
    // format is reported as a failure too.
    size_t length = strftime(buffer, sizeof(buffer), format, &calendar);
    if (length == 0 || length >= sizeof(buffer) - 1)
        Ferry::g_logger->errorf(Ferry::lcFailure, "Failed to format %s filename with datetime (%d)", purpose,
                                int(length));
    return buffer;
}
