#pragma once

// Everything the installer needs from the operating system.

#include <cstdint>
#include <string>
#include <vector>

class Fl_Window;

namespace OsUtils {

// argv[0] of the process as given; empty until InitArgs.
extern std::string _argv0;

void InitArgs(const std::string& argv0);
// Absolute canonical path of the running executable, whatever argv[0] was and wherever the
// working directory has moved since start-up.
std::string GetExecutablePath();
std::string GetExecutableDir();
// File-name part of argv[0] as given.
std::string GetExecutableName();
// Where argv[0] points when the kernel cannot tell: a path with a slash is taken relative to
// `startDir`, a bare name is looked up in `searchPath` (a PATH value). Not made canonical.
std::string FindExecutableFromArgv0(const std::string& argv0, const std::string& startDir,
                                    const std::string& searchPath);

std::string GetCwd();
// False (with a warning) when `dir` is not a directory or the change did not take.
bool SetCwd(const std::string& dir);

void MarkAsExecutable(const std::string& filePath);
// Bytes available to an unprivileged process on the file system holding `path`; 0 if unknown.
uint64_t GetAvailableDiskSpace(const std::string& path);
// Empty when every file can be opened for appending, otherwise the first problem.
std::string CanModifyFiles(const std::vector<std::string>& filePaths, bool missingAllowed);

// Path of the helper script that replaces and restarts `targetPath`.
std::string GetBatchForReplaceAndRestartExecutable(const std::string& targetPath);
// The helper script's text: waits, moves `temporaryPath` (unless empty) over `targetPath`,
// then starts `targetPath` with `arguments`.
std::string ComposeReplaceAndRestartScript(const std::string& targetPath, const std::string& temporaryPath,
                                           const std::vector<std::string>& arguments);
// Writes the helper script, marks it executable and returns its path.
std::string WriteReplaceAndRestartScript(const std::string& targetPath, const std::string& temporaryPath,
                                         const std::vector<std::string>& arguments);
// Starts the helper script in the background and ends the process with code 0.
// Closes every descriptor from `first` on, in a child about to start another program. The
// kernel's close_range (Linux 5.9 on) does it at once; on older kernels, or with kernelRange
// false, each descriptor /proc/self/fd lists is closed.
void CloseDescriptorsFrom(int first, bool kernelRange = true);

[[noreturn]] void ReplaceAndRestartExecutable(const std::string& targetPath, const std::string& temporaryPath,
                                              const std::vector<std::string>& arguments);

struct ShortcutInfo {
    std::string workingDirPath;  // relative: to the current working directory
    std::string executablePath;  // relative: to workingDirPath
    std::string name;            // also the base name of the desktop file
    std::string iconPath;        // relative: to workingDirPath
    std::string comment;
};

// The user's desktop folder: XDG_DESKTOP_DIR from user-dirs.dirs, else HOME/Desktop.
std::string GetDesktopDir();
bool IfShortcutExists(const std::string& name);
void CreateShortcut(ShortcutInfo info);

// Hooks for other desktop systems; nothing to do on Linux.
bool HasElevatedPrivilegesWindows();
void ShowSystemProgress(Fl_Window* window, double fraction);

}  // namespace OsUtils
