#pragma once

// Desktop shortcuts as freedesktop desktop-entry files in the user's desktop folder.

#include <string>

namespace OsUtils {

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

}  // namespace OsUtils
