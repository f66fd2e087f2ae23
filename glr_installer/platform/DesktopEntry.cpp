/*
 * Writes the launcher of the game as a freedesktop entry into the application menu and, where a
 * desktop folder exists, onto the desktop. CreateShortcut makes the paths absolute, unpacks the
 * icon into the user's icon theme, composes the text once and writes it to both places. The
 * folders are worked out from HOME and the XDG variables on each call, so IfShortcutExists finds
 * an entry only under the same name and environment it was created with.
 */
#include "platform/DesktopEntry.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StdString.h"
#include "platform/ExecutablePath.h"
#include "platform/FileAccess.h"
#include "platform/IconPng.h"

using Ferry::g_logger;

namespace OsUtils {

namespace {

// The escapes every desktop-entry value of string type needs (\\, \n, \t, \r, leading \s).
std::string EscapeDesktopValue(const std::string& value) {
    std::string escaped;
    for (size_t i = 0; i < value.size(); i++) {
        char c = value[i];
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '\t')
            escaped += "\\t";
        else if (c == '\r')
            escaped += "\\r";
        else if (c == ' ' && i == 0)
            escaped += "\\s";
        else
            escaped += c;
    }
    return escaped;
}

// One argument of an Exec key, before the string escapes: '%' doubled so it is no field code,
// and double quotes around anything holding a reserved character.
std::string QuoteExecArgument(const std::string& argument) {
    // A '%' alone calls for no quotes: "/opt/100%" becomes /opt/100%%, while "/opt/My Game/run" is
    // wrapped in double quotes as it stands.
    static const char RESERVED[] = " \t\n\"'\\><~|&;$*?#()`";
    bool needsQuotes = argument.empty() || argument.find_first_of(RESERVED) != std::string::npos;
    std::string quoted = needsQuotes ? "\"" : "";
    for (char c : argument) {
        if (c == '%')
            quoted += "%%";
        else if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\'))
            quoted += std::string("\\") + c;
        else
            quoted += c;
    }
    if (needsQuotes)
        quoted += "\"";
    return quoted;
}

std::string GetHomeDir() {
    // An unset and an empty HOME are treated alike.
    const char* home = getenv("HOME");
    if (!home || !*home)
        g_logger->errorf(Ferry::lcFailure, "Environment variable HOME not defined");
    return home;
}

// XDG_DESKTOP_DIR of a user-dirs.dirs text, or "" when no line sets it in the accepted form
// ("$HOME/..." or an absolute path, in double quotes). The last such line wins.
std::string ParseUserDirsDesktop(const std::string& text, const std::string& home) {
    static const std::string KEY = "XDG_DESKTOP_DIR";
    static const std::string HOME_VAR = "$HOME";
    std::vector<std::string> lines;
    stdext::split(lines, text, "\n");
    std::string result;
    for (std::string line : lines) {
        stdext::trim(line, " \t\r");
        // Comment lines drop out here too, as they start with '#'.
        if (line.compare(0, KEY.size(), KEY) != 0)
            continue;
        // Requiring '=' next, after optional blanks, turns away longer keys that merely begin with
        // this one.
        size_t pos = line.find_first_not_of(" \t", KEY.size());
        if (pos == std::string::npos || line[pos] != '=')
            continue;
        pos = line.find_first_not_of(" \t", pos + 1);
        if (pos == std::string::npos || line[pos] != '"')
            continue;
        pos++;
        std::string value;
        // The character after $HOME must end the name, so "$HOMER/x" is not taken for it. Reading
        // at the very end of the line is defined for std::string and gives a null character, which
        // fits neither case.
        if (line.compare(pos, HOME_VAR.size(), HOME_VAR) == 0 &&
            (line[pos + HOME_VAR.size()] == '/' || line[pos + HOME_VAR.size()] == '"')) {
            value = home;
            pos += HOME_VAR.size();
        } else if (line[pos] != '/') {
            continue;
        }
        bool closed = false;
        for (; pos < line.size(); pos++) {
            if (line[pos] == '"') {
                closed = true;
                break;
            }
            // A backslash makes the next character literal, so an escaped quote does not end the
            // value.
            if (line[pos] == '\\' && pos + 1 < line.size())
                pos++;
            value += line[pos];
        }
        // A value without its closing quote is dropped and an earlier good line keeps its effect.
        // With home /home/u, "$HOME/Bureau" gives /home/u/Bureau.
        if (closed)
            result = value;
    }
    return result;
}

std::string ComposeShortcutPath(const std::string& name) {
    g_logger->infof("Composing path to shortcut file");
    return (stdext::path(GetDesktopDir()) / (name + ".desktop")).string();
}

std::string ComposeMenuEntryPath(const std::string& name) {
    return (stdext::path(GetApplicationsDir()) / (name + ".desktop")).string();
}

// The executable bit matters for the copy on the desktop: some desktop environments refuse to
// launch an entry without it.
void WriteEntry(const std::string& filePath, const std::string& text) {
    g_logger->infof("Saving shortcut to %s", filePath.c_str());
    WriteTextFile(filePath, text);
    MarkAsExecutable(filePath);
}

// An empty path counts as relative and yields the base folder itself.
std::string ResolveAgainst(const std::string& baseDir, const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    return (stdext::path(baseDir) / path).string();
}

}  // namespace

// The folder returned need not exist; CreateShortcut checks that before it writes there. An empty
// XDG_CONFIG_HOME falls back to the default like a relative one.
std::string GetDesktopDir() {
    std::string home = GetHomeDir();
    const char* configHome = getenv("XDG_CONFIG_HOME");
    // Relative values are invalid and must be ignored.
    std::string configDir = configHome && configHome[0] == '/' ? configHome : home + "/.config";
    std::string userDirsPath = configDir + "/user-dirs.dirs";
    if (stdext::exists(userDirsPath)) {
        std::vector<uint8_t> data = Ferry::ReadWholeFile(userDirsPath);
        std::string desktop = ParseUserDirsDesktop(std::string(data.begin(), data.end()), home);
        if (!desktop.empty())
            return desktop;
    }
    return (stdext::path(home) / "Desktop").string();
}

namespace {
std::string GetDataHome() {
    std::string home = GetHomeDir();
    const char* dataHome = getenv("XDG_DATA_HOME");
    // Relative values are invalid and must be ignored.
    return dataHome && dataHome[0] == '/' ? dataHome : home + "/.local/share";
}
}  // namespace

std::string GetApplicationsDir() {
    return (stdext::path(GetDataHome()) / "applications").string();
}

// hicolor is the theme that other icon themes fall back to, so an icon placed here is found
// whichever theme is in use.
std::string GetIconThemeDir() {
    return (stdext::path(GetDataHome()) / "icons" / "hicolor").string();
}

// Returns true when at least one image was written, which is what allows the entry to name the
// icon instead of its file.
bool InstallThemeIcon(const std::string& icoPath, const std::string& name) {
    // The sizes of the hicolor theme's own folders; an image of another size would be ignored.
    static const int SIZES[] = {16, 22, 24, 32, 36, 48, 64, 72, 96, 128, 192, 256, 512};
    if (!stdext::is_regular_file(icoPath))
        return false;
    std::vector<IconImage> images = ReadIcoImages(Ferry::ReadWholeFile(icoPath));
    bool written = false;
    for (const IconImage& image : images) {
        // Example: a 48 x 48 image goes to 48x48/apps under the theme folder; a 48 x 32 or a 40 x
        // 40 one is skipped.
        if (image.width != image.height ||
            std::find(std::begin(SIZES), std::end(SIZES), image.width) == std::end(SIZES))
            continue;
        const std::string size = std::to_string(image.width);
        const stdext::path dir = stdext::path(GetIconThemeDir()) / (size + "x" + size) / "apps";
        stdext::create_directories(dir);
        const std::string path = (dir / (name + ".png")).string();
        g_logger->infof("Saving icon to %s", path.c_str());
        WriteTextFile(path, image.png);
        written = true;
    }
    if (!written)
        g_logger->infof("No image of %s fits the icon theme: the entry names the file itself", icoPath.c_str());
    return written;
}

// Either file is enough, as the desktop copy may not have been made.
bool IfShortcutExists(const std::string& name) {
    return stdext::is_regular_file(ComposeMenuEntryPath(name)) || stdext::is_regular_file(ComposeShortcutPath(name));
}

void CreateShortcut(ShortcutInfo info) {
    g_logger->infof("Shortcut to %s is going to be created", info.executablePath.c_str());
    // The working folder has to be resolved first, because the other two paths are taken relative
    // to it. With /games as current folder, "gr" and "run" become /games/gr and /games/gr/run.
    info.workingDirPath = ResolveAgainst(GetCwd(), info.workingDirPath);
    info.executablePath = ResolveAgainst(info.workingDirPath, info.executablePath);
    info.iconPath = ResolveAgainst(info.workingDirPath, info.iconPath);
    // The icon is unpacked just when a name was given; if no image fits, the entry carries the
    // absolute path of the icon file.
    const std::string icon =
        !info.iconName.empty() && InstallThemeIcon(info.iconPath, info.iconName) ? info.iconName : info.iconPath;
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Version=1.1\n";
    text += "Type=Application\n";
    text += "Name=" + EscapeDesktopValue(info.name) + "\n";
    text += "Comment=" + EscapeDesktopValue(info.comment) + "\n";
    // TryExec is a plain path, so it gets the string escapes but not the quoting of Exec. Menus
    // hide the entry when this file is missing or not executable.
    text += "TryExec=" + EscapeDesktopValue(info.executablePath) + "\n";
    // Quoting comes first and the string escapes second, as a reader undoes them in the opposite
    // order: '$' becomes \$ and then \\$.
    text += "Exec=" + EscapeDesktopValue(QuoteExecArgument(info.executablePath)) + "\n";
    text += "Path=" + EscapeDesktopValue(info.workingDirPath) + "\n";
    text += "Icon=" + EscapeDesktopValue(icon) + "\n";
    text += "Categories=Game;ActionGame\n";
    text += "Terminal=false\n";
    text += "PrefersNonDefaultGPU=true\n";

    // The menu entry always; its folder may not exist yet on a fresh account.
    std::string menuEntry = ComposeMenuEntryPath(info.name);
    stdext::create_directories(stdext::path(menuEntry).parent_path());
    WriteEntry(menuEntry, text);
    // A desktop folder is the desktop environment's to make: without one, the menu entry is all.
    std::string desktopDir = GetDesktopDir();
    if (!stdext::is_directory(desktopDir)) {
        g_logger->infof("No desktop folder at %s: only the menu entry was made", desktopDir.c_str());
        return;
    }
    WriteEntry(ComposeShortcutPath(info.name), text);
}

}  // namespace OsUtils
