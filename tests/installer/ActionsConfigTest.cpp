// Restoring the set-aside game config and creating the game's desktop entry.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "actions/Actions.h"
#include "state/State.h"
#include "support/InstallDirFixture.h"
#include "support/KeyValueFiles.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// The install directory is the working directory; the test owns a fresh one and a fresh home.
class ActionsConfigTest : public testing::Test {
protected:
    // Creates the home directory along with its Desktop folder, where the shortcut test looks for
    // the entry.
    void SetUp() override { fs::create_directories(home + "/Desktop"); }

    // Members are built in the order of declaration and destroyed in reverse. The paths need
    // `temp`, the HOME override needs `home`, and `temp` has to outlive the overrides and the
    // install directory that depend on it.
    ScopedTempDir temp;
    const std::string installDir = temp / "game";
    const std::string home = temp / "home";
    ScopedEnv _home{"HOME", home.c_str()};
    // Without the two XDG variables the standard defaults below HOME apply, such as .local/share
    // for data, so settings of the account that runs the tests have no effect.
    ScopedEnv _configHome{"XDG_CONFIG_HOME", nullptr};
    ScopedEnv _dataHome{"XDG_DATA_HOME", nullptr};
    ScopedInstallDir _installDir{installDir};
    CapturingLogger capture;
};

}  // namespace

TEST_F(ActionsConfigTest, RestorePutsTheSavedConfigBack) {
    struct Case {
        const char* description;
        bool newConfigPresent;
    };
    const Case cases[] = {
        {"the new version has written its own config", true},
        {"the game has not been started since", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // The log is also checked for the absence of a line: "Removed Gloam.cfg" from the first
        // case would fail the second.
        capture.lines.clear();
        WriteFile("Gloam_240131_235959.cfg", "seta player \"saved\"\n");
        if (c.newConfigPresent)
            WriteFile("Gloam.cfg", "seta player \"new\"\n");
        g_state->oldConfigFilename = "Gloam_240131_235959.cfg";
        ASSERT_TRUE(Actions::CanRestoreOldConfig());

        Actions::DoRestoreOldConfig();

        EXPECT_EQ(ReadFile("Gloam.cfg"), "seta player \"saved\"\n");
        EXPECT_FALSE(fs::exists("Gloam_240131_235959.cfg"));
        // One restore uses up the saved config; another needs a new one to be set aside first.
        EXPECT_FALSE(Actions::CanRestoreOldConfig());
        EXPECT_TRUE(capture.Contains("Restoring Gloam_240131_235959.cfg..."));
        EXPECT_EQ(capture.Contains("Removed Gloam.cfg"), c.newConfigPresent);
        EXPECT_TRUE(capture.Contains("Finished."));
        // The second case depends on there being no Gloam.cfg at the start.
        fs::remove("Gloam.cfg");
    }
}

TEST_F(ActionsConfigTest, RestoreFailures) {
    // Nothing set aside: a second restore is refused.
    std::string error = ErrorOf([] { Actions::DoRestoreOldConfig(); });
    // rfind with position 0 tests for a prefix; what follows "in " in the message is not compared.
    EXPECT_EQ(error.rfind("Assertion CanRestoreOldConfig() failed in ", 0), 0u) << error;

    // The saved file has been deleted by the user: the config in use must survive.
    WriteFile("Gloam.cfg", "seta player \"new\"\n");
    g_state->oldConfigFilename = "Gloam_240131_235959.cfg";
    // The recorded name still stands, so the restore is attempted and fails at the rename. The
    // order of steps matters: had Gloam.cfg been removed first, the player would be left with
    // neither file.
    EXPECT_EQ(ErrorOf([] { Actions::DoRestoreOldConfig(); }),
              "Failed to rename file Gloam_240131_235959.cfg to Gloam.cfg (error 2: No such file or directory)");
    EXPECT_EQ(ReadFile("Gloam.cfg"), "seta player \"new\"\n");
    // A failed restore keeps the name on record, so putting the file back makes another attempt
    // possible.
    EXPECT_EQ(g_state->oldConfigFilename, "Gloam_240131_235959.cfg");
}

TEST_F(ActionsConfigTest, ShortcutStartsTheBestExecutable) {
    struct Case {
        const char* description;
        std::vector<std::string> files;
        std::vector<std::string> directories;
        std::string expected;  // empty: no executable
    };
    // The 64-bit build wins over the 32-bit one, and only regular files directly in the install
    // directory count.
    const Case cases[] = {
        {"both builds", {"gloamreach.x64", "gloamreach.x86"}, {}, "gloamreach.x64"},
        {"only the 32-bit build", {"gloamreach.x86"}, {}, "gloamreach.x86"},
        {"a directory is not an executable", {"gloamreach.x86"}, {"gloamreach.x64"}, "gloamreach.x86"},
        {"only in a subdirectory", {"bin/gloamreach.x64"}, {"bin"}, ""},
        {"none", {}, {}, ""},
    };
    const std::string desktopFile = home + "/Desktop/Gloamreach.desktop";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // The cases share one install directory and one home, so the files and both desktop
        // entries of the previous case have to go, or the IfShortcutExists check below would see
        // the old shortcut.
        for (const auto& entry : fs::directory_iterator(installDir)) fs::remove_all(entry.path());
        fs::remove(desktopFile);
        fs::remove(home + "/.local/share/applications/Gloamreach.desktop");
        for (const std::string& dir : c.directories) fs::create_directories(dir);
        for (const std::string& file : c.files) WriteFile(file, "#!/bin/sh\n");
        EXPECT_FALSE(Actions::IfShortcutExists());

        if (c.expected.empty()) {
            EXPECT_EQ(ErrorOf([] { Actions::CreateShortcut(); }), "Cannot find any GLR executable");
            EXPECT_FALSE(Actions::IfShortcutExists());
            continue;
        }
        Actions::CreateShortcut();
        EXPECT_TRUE(Actions::IfShortcutExists());

        int exitCode = -1;
        // Standard error is merged into the output, so a warning that leaves the exit code at 0
        // still fails the test.
        std::string complaints = RunCommand("desktop-file-validate " + ShellQuote(desktopFile) + " 2>&1", &exitCode);
        EXPECT_EQ(exitCode, 0);
        EXPECT_EQ(complaints, "");
        // Indexing the map yields an empty string for a missing key, so an absent line shows as a
        // plain mismatch.
        std::map<std::string, std::string> entry = ReadDesktopEntry(desktopFile);
        EXPECT_EQ(entry["Name"], "Gloamreach");
        EXPECT_EQ(entry["Comment"], "Gloamreach: Shadows Over the Old Quarter");
        EXPECT_EQ(entry["TryExec"], installDir + "/" + c.expected);
        EXPECT_EQ(entry["Exec"], installDir + "/" + c.expected);
        EXPECT_EQ(entry["Path"], installDir);
        EXPECT_EQ(entry["Icon"], installDir + "/GLR_icon.ico");
    }
}
