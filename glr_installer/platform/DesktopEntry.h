#pragma once

// Desktop shortcuts as freedesktop desktop-entry files: an application-menu entry and, where the
// user has a desktop folder, a copy on the desktop.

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
// Where application-menu entries go: XDG_DATA_HOME/applications, else HOME/.local/share/applications.
std::string GetApplicationsDir();
// Whether the menu entry or the desktop file of that name exists.
bool IfShortcutExists(const std::string& name);
// Writes the menu entry, and the same file into the desktop folder when there is one.
void CreateShortcut(ShortcutInfo info);

}  // namespace OsUtils
