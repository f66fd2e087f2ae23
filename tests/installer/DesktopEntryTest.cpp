// Desktop entries: where they go, their text and that a launcher can start the game.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "installer/IcoFixture.h"
#include "installer/PlatformFixtures.h"
#include "platform/DesktopEntry.h"
#include "platform/ExecutablePath.h"
#include "platform/IconPng.h"
#include "support/InstallDirFixture.h"
#include "support/KeyValueFiles.h"
#include "support/SmallFilesystem.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace fs = std::filesystem;

namespace {

// Undoes the string escapes of a desktop entry value, the outer of the two layers in an Exec line.
// Backslash with s, n, t or r becomes a space, newline, tab or carriage return; before another
// character the backslash is dropped and that character stays.
std::string UnescapeDesktopValue(const std::string& value) {
    std::string result;
    for (size_t i = 0; i < value.size(); i++) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            result += value[i];
            continue;
        }
        // Steps over the escaped character, so the second backslash of a pair cannot begin another
        // escape: two backslashes followed by s give one backslash and an s, not a backslash and a
        // space.
        char next = value[++i];
        result += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
    }
    return result;
}

// The arguments of an Exec value (already string-unescaped), as a launcher reads them.
std::vector<std::string> SplitExec(const std::string& exec) {
    std::vector<std::string> args;
    std::string current;
    // hasArg is kept apart from the text because an argument may be empty: a pair of quotes with
    // nothing between them gives one empty argument, while several spaces in a row give none.
    bool inQuotes = false, hasArg = false;
    for (size_t i = 0; i < exec.size(); i++) {
        char c = exec[i];
        char next = i + 1 < exec.size() ? exec[i + 1] : '\0';
        // Tested before the quote state, so a doubled percent sign shrinks to one both inside and
        // outside quotes: 100%% is read as 100%. A single percent sign goes through as an ordinary
        // character.
        if (c == '%' && next == '%') {
            current += '%';
            hasArg = true;
            i++;
        } else if (inQuotes) {
            // Within quotes a backslash escapes only these four characters. Before another one it
            // is literal and stays in the argument.
            if (c == '\\' && (next == '"' || next == '`' || next == '$' || next == '\\')) {
                current += next;
                i++;
            } else if (c == '"') {
                inQuotes = false;
            } else {
                current += c;
            }
        } else if (c == ' ') {
            // Only a space outside quotes ends an argument; a closing quote does not, so quoted
            // and bare text that touch form one argument.
            if (hasArg)
                args.push_back(current);
            current.clear();
            hasArg = false;
        } else if (c == '"') {
            inQuotes = true;
            hasArg = true;
        } else {
            current += c;
            hasArg = true;
        }
    }
    // The last argument has no space after it to push it. Text after a quote that was never closed
    // is also returned here.
    if (hasArg)
        args.push_back(current);
    return args;
}

// A home of its own and a working directory to come back to.
class DesktopEntryTest : public testing::Test {
protected:
    // The members are built before this runs, so HOME already names this folder, which is made
    // only now. Tests that need a home without a desktop remove it again themselves.
    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(home + "/Desktop");
    }

    // Gives no iconName, so the entry names the ICO file; ThemeIconFromTheGameIcon sets one to get
    // theme icons.
    OsUtils::ShortcutInfo GameShortcut(const std::string& installDir) {
        return {installDir, "gloamreach.x64", "Gloamreach", "GLR_icon.ico", "Gloamreach: Shadows Over the Old Quarter"};
    }

    // The order of these members matters. home is made from temp and HOME from home, and
    // destruction runs the other way round, so the environment and working directory guards are
    // gone before the temporary folder is.
    ScopedTempDir temp;
    std::string home = temp / "home";
    ScopedEnv _home{"HOME", home.c_str()};
    // With both XDG variables unset the paths follow from HOME, so a setting of the tester's own
    // session cannot send the entries out of the temporary home.
    ScopedEnv _configHome{"XDG_CONFIG_HOME", nullptr};
    ScopedEnv _dataHome{"XDG_DATA_HOME", nullptr};
    ScopedCwd _cwd;
    CapturingLogger capture;
};

}  // namespace

TEST_F(DesktopEntryTest, PlainEntryText) {
    fs::create_directories(temp / "games/gloam");
    // The shortcut below gets the relative folder "gloam", which only resolves from here. The
    // entry must hold absolute paths, since a launcher starts from a working directory of its own.
    fs::current_path(temp / "games");
    OsUtils::ShortcutInfo info = GameShortcut("gloam");
    const std::string installDir = temp / "games/gloam";

    struct Case {
        const char* description;
        std::string iconPath, expectedIcon;
    };
    const Case cases[] = {
        {"relative icon: relative to the working directory of the entry", "GLR_icon.ico", installDir + "/GLR_icon.ico"},
        {"absolute icon is kept", "/usr/share/icons/glr.png", "/usr/share/icons/glr.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        info.iconPath = c.iconPath;
        OsUtils::CreateShortcut(info);  // the second round overwrites the first
        const std::string file = home + "/Desktop/Gloamreach.desktop";
        // Compares the whole text, so the order of the keys counts too. This path has no special
        // characters and therefore stands in Exec without quotes.
        EXPECT_EQ(ReadFile(file),
                  "[Desktop Entry]\n"
                  "Version=1.1\n"
                  "Type=Application\n"
                  "Name=Gloamreach\n"
                  "Comment=Gloamreach: Shadows Over the Old Quarter\n"
                  "TryExec=" +
                      installDir + "/gloamreach.x64\nExec=" + installDir + "/gloamreach.x64\nPath=" + installDir +
                      "\nIcon=" + c.expectedIcon +
                      "\n"
                      "Categories=Game;ActionGame\n"
                      "Terminal=false\n"
                      "PrefersNonDefaultGPU=true\n");
        // The three execute bits must all be set: 0755 & 0111 is 0111, while 0644 & 0111 is 0.
        EXPECT_EQ(ModeOf(file) & 0111, 0111);
        EXPECT_TRUE(OsUtils::IfShortcutExists("Gloamreach"));
    }
    EXPECT_TRUE(capture.Contains("Shortcut to gloamreach.x64 is going to be created"));
    EXPECT_TRUE(capture.Contains("Saving shortcut to " + home + "/Desktop/Gloamreach.desktop"));
}

TEST_F(DesktopEntryTest, GoesToTheUserDesktopFolder) {
    struct Case {
        const char* description;
        const char* userDirs;  // nullptr: no user-dirs.dirs
        bool inXdgConfigHome;
        std::string expectedDir;
    };
    // Lies outside the home folder, so this case cannot pass by a path being put under HOME.
    const std::string absolute = temp / "elsewhere/Bureau";
    const Case cases[] = {
        {"no user-dirs.dirs", nullptr, false, home + "/Desktop"},
        {"localised folder under HOME",
         "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
         "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
         false, home + "/Schreibtisch"},
        {"from XDG_CONFIG_HOME", "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n", true, home + "/Escritorio"},
        {"absolute folder", nullptr, false, absolute},  // filled in below
        {"escaped quote and spaces around", "  XDG_DESKTOP_DIR = \"$HOME/My \\\"Desk\\\"\"\n", false,
         home + "/My \"Desk\""},
        {"the home folder itself", "XDG_DESKTOP_DIR=\"$HOME\"\n", false, home},
        {"last line wins", "XDG_DESKTOP_DIR=\"$HOME/First\"\nXDG_DESKTOP_DIR=\"$HOME/Second\"\n", false,
         home + "/Second"},
        {"relative value is ignored", "XDG_DESKTOP_DIR=\"Desktop2\"\n", false, home + "/Desktop"},
        {"unquoted value is ignored", "XDG_DESKTOP_DIR=$HOME/Other\n", false, home + "/Desktop"},
        {"unterminated value is ignored", "XDG_DESKTOP_DIR=\"$HOME/Other\n", false, home + "/Desktop"},
        {"other variable that starts alike", "XDG_DESKTOP_DIRX=\"$HOME/Other\"\n", false, home + "/Desktop"},
    };
    // The path is known only at run time, while the table holds plain char pointers. The text
    // therefore lives in this string, which outlasts the loop, and the loop picks it by the
    // expected folder.
    const std::string absoluteUserDirs = "XDG_DESKTOP_DIR=\"" + absolute + "\"\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::string configDir = c.inXdgConfigHome ? temp / "xdgconfig" : home + "/.config";
        // Both possible config folders are cleared, or a user-dirs.dirs from an earlier case would
        // still be read.
        fs::remove_all(home + "/.config");
        fs::remove_all(temp / "xdgconfig");
        fs::create_directories(configDir);
        ScopedEnv configHome("XDG_CONFIG_HOME", c.inXdgConfigHome ? configDir.c_str() : nullptr);
        const char* userDirs = c.expectedDir == absolute ? absoluteUserDirs.c_str() : c.userDirs;
        if (userDirs)
            WriteFile(configDir + "/user-dirs.dirs", userDirs);
        // The folder has to exist beforehand, because a missing desktop folder gets no copy of the
        // entry.
        fs::create_directories(c.expectedDir);
        std::string file = c.expectedDir + "/Gloamreach.desktop";
        // Several cases share the same desktop folder, and the menu entry has the same path in all
        // of them. Either file left over from the case before would make IfShortcutExists true too
        // early.
        fs::remove(file);
        fs::remove(OsUtils::GetApplicationsDir() + "/Gloamreach.desktop");

        EXPECT_EQ(OsUtils::GetDesktopDir(), c.expectedDir);
        EXPECT_FALSE(OsUtils::IfShortcutExists("Gloamreach"));
        // This test never creates the games folder, so the entry is expected to be written even
        // when the install folder does not exist.
        OsUtils::CreateShortcut(GameShortcut(temp / "games"));
        EXPECT_TRUE(fs::is_regular_file(file));
        EXPECT_TRUE(OsUtils::IfShortcutExists("Gloamreach"));
    }
}

TEST_F(DesktopEntryTest, FailuresNameTheCause) {
    {
        // The fixture has unset both XDG variables, so nothing but HOME can give the paths. The
        // braces end the guard before the checks below, which need HOME again.
        ScopedEnv noHome("HOME", nullptr);
        EXPECT_EQ(ErrorOf([] { OsUtils::IfShortcutExists("Gloamreach"); }), "Environment variable HOME not defined");
        EXPECT_EQ(ErrorOf([&] { OsUtils::CreateShortcut(GameShortcut(temp / "games")); }),
                  "Environment variable HOME not defined");
    }
    // A link at the entry's name is not written through.
    fs::create_symlink("/dev/full", home + "/Desktop/Gloamreach.desktop");
    // /dev/full can be opened but refuses writes for want of space. If the link were followed, the
    // error would therefore be about writing; the one expected here is about opening, with the
    // reason added.
    EXPECT_EQ(
        ErrorOf([&] { OsUtils::CreateShortcut(GameShortcut(temp / "games")); }),
        "Failed to open file \"" + home + "/Desktop/Gloamreach.desktop\" (a symbolic link, which is not followed)");
    // Deletes the link, not the device behind it, and frees the folder's name for the link made
    // below.
    fs::remove_all(home + "/Desktop");
    {
        // 1u << 20 is 1048576 bytes, small enough to fill quickly.
        SmallFilesystem disk(1u << 20);
        // Where the filesystem could not be mounted this part is left out and the test still
        // passes.
        if (disk.mounted()) {
            // Must come before the shortcut is made, so that the entry finds no room left.
            FillUp(disk / "filler");
            // Unlike a link at the entry's own name, a link in place of the desktop folder is
            // followed. The error still names the path through the home folder.
            fs::create_directory_symlink(disk.path(), home + "/Desktop");
            EXPECT_EQ(ErrorOf([&] { OsUtils::CreateShortcut(GameShortcut(temp / "games")); }),
                      "Failed to write file \"" + home + "/Desktop/Gloamreach.desktop\"");
            // Takes away only the link, while the disk is still there.
            fs::remove(home + "/Desktop");
        }
    }
}

// The menu entry always, the desktop copy only where a desktop folder exists; a missing one is
// no error and is not made.
TEST_F(DesktopEntryTest, MenuEntryAlwaysDesktopFileWhereThereIsADesktop) {
    fs::create_directories(temp / "games");
    const std::string dataHome = temp / "data";
    struct Case {
        const char* description;
        bool desktopFolder;
        bool inXdgDataHome;
    };
    const Case cases[] = {
        {"desktop folder, default data home", true, false},
        {"no desktop folder, default data home", false, false},
        {"desktop folder, XDG_DATA_HOME", true, true},
        {"no desktop folder, XDG_DATA_HOME", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // Every case starts with neither entry nor folders. Otherwise the IfShortcutExists check
        // before creation would see the previous case's menu entry.
        fs::remove_all(home);
        fs::remove_all(dataHome);
        fs::create_directories(home);
        if (c.desktopFolder)
            fs::create_directories(home + "/Desktop");
        // The data folder itself has just been removed, so creating the shortcut has to make it
        // along with its applications folder.
        ScopedEnv data("XDG_DATA_HOME", c.inXdgDataHome ? dataHome.c_str() : nullptr);
        const std::string menuEntry =
            (c.inXdgDataHome ? dataHome : home + "/.local/share") + "/applications/Gloamreach.desktop";
        EXPECT_EQ(OsUtils::GetApplicationsDir() + "/Gloamreach.desktop", menuEntry);
        EXPECT_FALSE(OsUtils::IfShortcutExists("Gloamreach"));

        EXPECT_EQ(ErrorOf([&] { OsUtils::CreateShortcut(GameShortcut(temp / "games")); }), "<no error>");
        ASSERT_TRUE(fs::is_regular_file(menuEntry));
        EXPECT_EQ(ModeOf(menuEntry) & 0111, 0111);
        EXPECT_EQ(fs::exists(home + "/Desktop/Gloamreach.desktop"), c.desktopFolder);
        if (c.desktopFolder) {
            // Both copies must be the same to the byte, so a change to the text has to reach both.
            EXPECT_EQ(ReadFile(home + "/Desktop/Gloamreach.desktop"), ReadFile(menuEntry));
        }
        // Checked after creation: in the cases without a desktop, the folder must still be absent.
        EXPECT_EQ(fs::exists(home + "/Desktop"), c.desktopFolder);
        // In the cases without a desktop only the menu entry exists, so that alone must count as
        // an existing shortcut.
        EXPECT_TRUE(OsUtils::IfShortcutExists("Gloamreach"));
    }
}

TEST_F(DesktopEntryTest, NastyInstallPathIsQuotedAndValid) {
    // Holds the characters that are special in Exec: quotes, dollar, backquote, backslash and
    // percent, besides spaces, shell operators and a real tab. In the C++ literal the doubled
    // backslash is a single one on disk.
    const std::string installDir = temp / "Games 'n' \"more\" $HOME `id` back\\slash 100% ;&|<>~*?#()\ttab";
    fs::create_directories(installDir);
    OsUtils::CreateShortcut(GameShortcut(installDir));
    const std::string file = home + "/Desktop/Gloamreach.desktop";

    int exitCode = -1;
    // Error output is merged in and must be empty as well, since the validator can print warnings
    // and still exit with 0.
    std::string complaints = RunCommand("desktop-file-validate " + ShellQuote(file) + " 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(complaints, "");

    std::map<std::string, std::string> entry = ReadDesktopEntry(file);
    const std::string executable = installDir + "/gloamreach.x64";
    // The layers come off from the outside in: string escapes first, then quoting. The path's
    // single backslash is doubled by the quoting and doubled again by the string escape, so four
    // in the file become two and then one. The result must be exactly one argument.
    EXPECT_EQ(SplitExec(UnescapeDesktopValue(entry["Exec"])), std::vector<std::string>{executable});
    // TryExec, Path and Icon carry the string escapes only. Quotes or a doubled percent sign in
    // them would be taken as part of the path and fail these comparisons.
    EXPECT_EQ(UnescapeDesktopValue(entry["TryExec"]), executable);
    EXPECT_EQ(UnescapeDesktopValue(entry["Path"]), installDir);
    EXPECT_EQ(UnescapeDesktopValue(entry["Icon"]), installDir + "/GLR_icon.ico");
}

TEST_F(DesktopEntryTest, LauncherStartsTheGameFromANastyPath) {
    // The shell prints nothing for a command it cannot find.
    if (RunCommand("command -v gio").empty())
        GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
    // No '%': the launcher looks for the program before it undoes the '%%' escape.
    const std::string installDir = temp / "Games 'n' \"more\" $HOME `id` back\\slash ;&|<>~*?#()";
    fs::create_directories(installDir);
    // The script stands in for the game. It writes its working directory beside itself, so the
    // marker shows both that the quoted path was started and that the entry's Path was applied.
    WriteExecutable(installDir + "/gloamreach.x64", "#!/bin/sh\npwd > \"$0.part\" && mv \"$0.part\" \"$0.marker\"\n");
    OsUtils::CreateShortcut(GameShortcut(installDir));

    int exitCode = -1;
    std::string output =
        RunCommand("gio launch " + ShellQuote(home + "/Desktop/Gloamreach.desktop") + " 2>&1", &exitCode);
    ASSERT_EQ(exitCode, 0) << output;
    const std::string marker = installDir + "/gloamreach.x64.marker";
    // The launcher may return before the started program has run, so the marker has to be waited
    // for.
    ASSERT_TRUE(WaitForFile(marker, 10));  // renamed into place: whole once it is there
    // pwd ends its line with a newline. The expected path has its links resolved, in case the
    // temporary folder is reached through one.
    EXPECT_EQ(ReadFile(marker), fs::canonical(installDir).string() + "\n");
}

// The game's ICO becomes PNG icons of the user's hicolor theme, which the entry names; without a
// usable image the entry names the ICO file, as before. With and without a desktop folder.
TEST_F(DesktopEntryTest, ThemeIconFromTheGameIcon) {
    const std::string installDir = temp / "Games \"x\" $HOME";
    fs::create_directories(installDir);
    auto opaque = [](int, int) { return 0xFF336699u; };
    auto unmasked = [](int, int) { return false; };
    // Covers both ways an ICO can store an image, as a bitmap and as a whole PNG. The PNG is made
    // from 48 * 48 * 4 = 9216 bytes, four for each pixel.
    const std::vector<uint8_t> ico = MakeIco({
        {16, 16, IcoBitmap(16, 16, 32, {}, opaque, unmasked)},
        {20, 20, IcoBitmap(20, 20, 32, {}, opaque, unmasked)},  // no such folder in the theme
        {48, 48, OsUtils::EncodePng(48, 48, std::vector<uint8_t>(48 * 48 * 4, 0xFF))},
    });
    for (bool desktopFolder : {true, false}) {
        for (bool usable : {true, false}) {
            SCOPED_TRACE(std::string(desktopFolder ? "desktop folder" : "no desktop folder") +
                         (usable ? ", an icon" : ", no usable icon"));
            fs::remove_all(home);
            fs::create_directories(home);
            if (desktopFolder)
                fs::create_directories(home + "/Desktop");
            // The string is built from iterators because an ICO contains zero bytes, at which a C
            // string would end. The word "icon" is a file that exists but holds no image, which
            // must lead to the fallback and not to an error.
            WriteFile(installDir + "/GLR_icon.ico", usable ? std::string(ico.begin(), ico.end()) : "icon");
            OsUtils::ShortcutInfo info = GameShortcut(installDir);
            info.iconName = "gloamreach";
            EXPECT_EQ(ErrorOf([&] { OsUtils::CreateShortcut(info); }), "<no error>");

            const std::string theme = home + "/.local/share/icons/hicolor";
            EXPECT_EQ(OsUtils::GetIconThemeDir(), theme);
            // The home folder was emptied for this round, so icons cannot be left over from the
            // round with a usable image.
            EXPECT_EQ(fs::exists(theme + "/16x16/apps/gloamreach.png"), usable);
            EXPECT_EQ(fs::exists(theme + "/48x48/apps/gloamreach.png"), usable);
            EXPECT_FALSE(fs::exists(theme + "/20x20"));
            if (usable) {
                // rfind from position 0 gives 0 only if the text starts with the PNG signature, so
                // the file must really be a PNG and not a copied bitmap.
                EXPECT_EQ(ReadFile(theme + "/48x48/apps/gloamreach.png").rfind("\x89PNG\r\n\x1a\n", 0), 0u);
            }
            const std::string menuEntry = home + "/.local/share/applications/Gloamreach.desktop";
            // Lists only the entries that should exist in this round, so the same checks run on
            // one or two files.
            std::vector<std::string> files = {menuEntry};
            if (desktopFolder)
                files.push_back(home + "/Desktop/Gloamreach.desktop");
            EXPECT_EQ(fs::exists(home + "/Desktop/Gloamreach.desktop"), desktopFolder);
            for (const std::string& file : files) {
                std::map<std::string, std::string> entry = ReadDesktopEntry(file);
                // A theme icon is named without folder or extension and the launcher looks it up
                // by size. The ICO needs its full path, since it lies outside any theme.
                EXPECT_EQ(UnescapeDesktopValue(entry["Icon"]), usable ? "gloamreach" : installDir + "/GLR_icon.ico");
                int exitCode = -1;
                std::string complaints = RunCommand("desktop-file-validate " + ShellQuote(file) + " 2>&1", &exitCode);
                EXPECT_EQ(exitCode, 0) << complaints;
                EXPECT_EQ(complaints, "");
            }
        }
    }
}
