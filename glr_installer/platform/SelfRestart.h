#pragma once

// Restarting the installer through a helper shell script, which can replace the executable while
// no process runs it.

#include <string>
#include <vector>

namespace OsUtils {

// Path of the helper script that replaces and restarts `targetPath`: beside it, named after it.
std::string GetRestartScriptPath(const std::string& targetPath);
// Where installers before this one left their helper script; removed when a new one is written.
std::string GetLegacyRestartScriptPath(const std::string& targetPath);
// The helper script's text: waits, moves `temporaryPath` (unless empty) over `targetPath`,
// then starts `targetPath` with `arguments`.
std::string ComposeReplaceAndRestartScript(const std::string& targetPath, const std::string& temporaryPath,
                                           const std::vector<std::string>& arguments);
// Writes the helper script, marks it executable and returns its path.
std::string WriteReplaceAndRestartScript(const std::string& targetPath, const std::string& temporaryPath,
                                         const std::vector<std::string>& arguments);
// Closes every descriptor from `first` on, in a child about to start another program. The
// kernel's close_range (Linux 5.9 on) does it at once; on older kernels, or with kernelRange
// false, each descriptor /proc/self/fd lists is closed.
void CloseDescriptorsFrom(int first, bool kernelRange = true);
// Starts the helper script in the background and ends the process with code 0.
[[noreturn]] void ReplaceAndRestartExecutable(const std::string& targetPath, const std::string& temporaryPath,
                                              const std::vector<std::string>& arguments);

}  // namespace OsUtils
