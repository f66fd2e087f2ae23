#pragma once

// Desktop shortcuts as freedesktop desktop-entry files: an application-menu entry and, where the
// user has a desktop folder, a copy on the desktop.

#include <string>

namespace OsUtils {

struct ShortcutInfo {
    std::string workingDirPath;  // relative: to the current working directory
    std::string executablePath;  // relative: to workingDirPath
    std::string name;            // also the base name of the desktop file
    std::string iconPath;        // relative: to workingDirPath; an ICO file
    std::string comment;
    std::string iconName;  // the icon's name in the icon theme; empty: the ICO file is the icon
};

// The user's desktop folder: XDG_DESKTOP_DIR from user-dirs.dirs, else HOME/Desktop.
std::string GetDesktopDir();
// Where application-menu entries go: XDG_DATA_HOME/applications, else HOME/.local/share/applications.
std::string GetApplicationsDir();
// Where the user's icons of the hicolor theme go: XDG_DATA_HOME/icons/hicolor, else
// HOME/.local/share/icons/hicolor.
std::string GetIconThemeDir();
// Writes each image of the ICO file at `icoPath` whose size the hicolor theme has a folder for as
// SIZExSIZE/apps/`name`.png there; true when at least one was written.
bool InstallThemeIcon(const std::string& icoPath, const std::string& name);
// Whether the menu entry or the desktop file of that name exists.
bool IfShortcutExists(const std::string& name);
// Writes the menu entry, and the same file into the desktop folder when there is one. Its icon is
// the theme's icon made from the ICO file, or the ICO file itself when none could be made.
void CreateShortcut(ShortcutInfo info);

}  // namespace OsUtils
