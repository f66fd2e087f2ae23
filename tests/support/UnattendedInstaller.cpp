/*
 * Runs a copy of the installer inside a game directory without a user and gives tests its exit
 * code, console output and log files. The constructor makes a display available and places the
 * executable; each Run then goes through the shell under a time limit and overwrites the previous
 * output, while logs are looked up in the game directory whenever they are asked for. Call
 * RemoveLogs between runs to see one run's log alone.
 */
#include "support/UnattendedInstaller.h"

#include <algorithm>
#include <filesystem>

#include "support/GameFixtures.h"
#include "support/Xvfb.h"

#ifndef TESTS_SOURCE_DIR
#error "TESTS_SOURCE_DIR must name the tests directory"
#endif

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// Accepts names directly in the game directory only: "glr_installer_1.log" passes,
// "sub/glr_installer_1.log" does not.
bool IsLogFile(const std::string& rel) {
    return rel.find('/') == std::string::npos && rel.rfind("glr_installer_", 0) == 0 && rel.size() > 4 &&
           rel.compare(rel.size() - 4, 4, ".log") == 0;
}

}  // namespace

UnattendedInstaller::UnattendedInstaller(const std::string& executable, const std::string& gameDir)
    : _gameDir(gameDir) {
    EnsureXvfbDisplay();
    fs::create_directories(gameDir);
    fs::copy_file(executable, gameDir + "/glr_installer", fs::copy_options::overwrite_existing);
}

int UnattendedInstaller::Run(const std::string& args, const std::string& environment, const std::string& wrapper,
                             int timeoutSeconds) {
    std::string suppressions = std::string(TESTS_SOURCE_DIR) + "/support/lsan.supp";
    // `args`, `environment` and `wrapper` enter the command unquoted so that each can hold several
    // words; callers must quote special characters themselves. The wrapper stands after timeout,
    // so the limit covers it as well.
    std::string command = "cd / && HOME=" + ShellQuote(_home.path()) +
                          " LSAN_OPTIONS=print_suppressions=0:suppressions=" + ShellQuote(suppressions) + " " +
                          environment + " timeout -s KILL " + std::to_string(timeoutSeconds) + " " + wrapper + " " +
                          ShellQuote(_gameDir + "/glr_installer") + " --unattended " + args + " >" +
                          ShellQuote(_output / "output.txt") + " 2>&1";
    int exitCode = -1;
    RunCommand(command, &exitCode);
    // With -s KILL, timeout reports 137 (128 + 9) instead of its usual 124, which is restored
    // here. A run killed by SIGKILL for another reason also comes back as 124.
    return exitCode == 137 ? 124 : exitCode;
}

std::string UnattendedInstaller::Output() const {
    return ReadFile(_output / "output.txt");
}

std::vector<std::string> UnattendedInstaller::LogFiles() const {
    std::vector<std::string> logs;
    for (const std::string& rel : ListFilesBelow(_gameDir))
        if (IsLogFile(rel))
            logs.push_back(rel);
    // Log() joins the files in this name order.
    std::sort(logs.begin(), logs.end());
    return logs;
}

std::string UnattendedInstaller::Log() const {
    std::string text;
    for (const std::string& rel : LogFiles()) text += ReadFile(_gameDir + "/" + rel);
    return text;
}

void UnattendedInstaller::RemoveLogs() const {
    for (const std::string& rel : LogFiles()) fs::remove(_gameDir + "/" + rel);
}

std::string ShownError(const std::string& log) {
    const std::string marker = "Showing error message: ";
    // Searching from the end picks the last error shown when the log holds several.
    size_t at = log.rfind(marker);
    if (at == std::string::npos)
        return "";
    at += marker.size();
    // If no newline follows, the count becomes huge and substr stops at the end of the log.
    return log.substr(at, log.find('\n', at) - at);
}

std::vector<std::string> ReservedLeftovers(const std::string& dir) {
    std::vector<std::string> found;
    // Only the last path component is tested, so "a__b/file" is not reported but "a/__file" is.
    for (const std::string& rel : ListFilesBelow(dir))
        if (fs::path(rel).filename().string().find("__") != std::string::npos)
            found.push_back(rel);
    return found;
}

}  // namespace testing_support
