#pragma once

// The installer as a player runs it unattended: a copy of an installer build dropped into a game
// directory and started there with --unattended, from another working directory, on the private
// Xvfb display, with its own HOME. The run's standard output and error are kept for inspection.
//
//   UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, game.path());
//   int code = installer.Run("--version 1.0");   // 0, 2 or 3
//   installer.Log();                              // the log file it wrote
//
// A run that outlives its time-out is killed and reported as 124 (the exit code of `timeout`).

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace testing_support {

class UnattendedInstaller {
public:
    UnattendedInstaller(const std::string& executable, const std::string& gameDir);

    // Runs the installer to its end and returns its exit code. `environment` is put before the
    // command as VAR=value words; `wrapper` (e.g. an strace command line) runs the installer.
    int Run(const std::string& args = "", const std::string& environment = "", const std::string& wrapper = "",
            int timeoutSeconds = 240);

    const std::string& GameDir() const { return _gameDir; }
    // Standard output and error of the last run.
    std::string Output() const;
    // The text of every log file in the game directory, in name order.
    std::string Log() const;
    // Deletes the log files, so that Log() shows only the next run.
    void RemoveLogs() const;

private:
    std::vector<std::string> LogFiles() const;

    std::string _gameDir;
    ScopedTempDir _home;
    ScopedTempDir _output;
};

// The "Showing error message: ..." line of a log, without its prefix; empty if there is none.
std::string ShownError(const std::string& log);

// Files below `dir` whose name carries a reserved temporary prefix or suffix ("__").
std::vector<std::string> ReservedLeftovers(const std::string& dir);

}  // namespace testing_support
