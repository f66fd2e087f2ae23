#pragma once

#include <string>

#include "ferry/base/Logging.h"

// The installer's logger: standard output plus the log file in the install directory.
class LoggerGlr : public Ferry::Logger {
public:
    // Creates the log file once per process (later calls keep the open file) and prunes old logs.
    void Init();
    void Message(Ferry::LogCode code, Ferry::Severity severity, const char* message) override;
    // Off: the lines reach only the log file, for a terminal that shows its own progress.
    static void SetConsoleEcho(bool echo);
};

// A file name expanded by strftime from the process's reference time (UTC, taken at the first call).
std::string FormatFilenameWithDatetime(const char* format, const char* purpose);

// The time stamp of a file name exactly as the installer names its logs, "glr_installer_%lld.log"
// or a same-second variant "glr_installer_%lld_%d.log"; -1 for any other name.
long long LogFileStamp(const std::string& name);
// Deletes the regular files directly in the working directory named as logs whose time stamp is
// more than 30 days before `now`, logging each through `logger`; links and folders stay.
void PruneOldLogFiles(long long now, Ferry::Logger& logger);
