#pragma once

// Starting the game from the installer, which then ends: the game must outlive it.

#include <string>

namespace OsUtils {

// Starts `executable` (an absolute path) with no arguments in `workingDir`, in a session of its
// own, with standard input and output on /dev/null: no shell reads either path, so no character
// of them can run anything else. Throws when it cannot be started.
void StartDetached(const std::string& executable, const std::string& workingDir);

}  // namespace OsUtils
