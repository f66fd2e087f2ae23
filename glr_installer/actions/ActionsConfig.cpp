// Putting the set-aside game config back, and the desktop entry for the game.

#include "actions/Actions.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/StdFilesystem.h"
#include "platform/DesktopEntry.h"
#include "platform/ExecutablePath.h"
#include "platform/GameLauncher.h"
#include "state/State.h"

using Ferry::g_logger;

namespace Actions {

namespace {

const char* const SHORTCUT_NAME = "Gloamreach";
const char* const SHORTCUT_ICON = "GLR_icon.ico";
const char* const SHORTCUT_ICON_NAME = "gloamreach";
const char* const SHORTCUT_COMMENT = "Gloamreach: Shadows Over the Old Quarter";

}  // namespace

bool CanRestoreOldConfig() {
    return !g_state->oldConfigFilename.empty();
}

void DoRestoreOldConfig() {
    FERRY_ASSERT(CanRestoreOldConfig());
    const std::string& savedName = g_state->oldConfigFilename;
    g_logger->infof("Restoring %s...", savedName.c_str());
    // Only give up the current config once there is something to put in its place: a saved file
    // the user has deleted must fail the rename without costing the config the game now uses.
    if (stdext::is_regular_file(GAME_CONFIG_FILENAME) && stdext::is_regular_file(savedName)) {
        Ferry::RemoveFile(GAME_CONFIG_FILENAME);
        g_logger->infof("Removed %s", GAME_CONFIG_FILENAME);
    }
    Ferry::RenameFile(savedName, GAME_CONFIG_FILENAME);
    g_state->oldConfigFilename.clear();
    g_logger->infof("Finished.");
    g_logger->infof("%s", "");
}

bool IfShortcutExists() {
    bool exists = OsUtils::IfShortcutExists(SHORTCUT_NAME);
    g_logger->infof("%s", "");
    return exists;
}

std::string GameExecutable() {
    // The 64-bit build first: the one any current machine runs.
    static const char* const CANDIDATES[] = {"gloamreach.x64", "gloamreach.x86"};
    for (const char* candidate : CANDIDATES)
        if (stdext::is_regular_file(candidate))
            return candidate;
    g_logger->errorf(Ferry::lcFailure, "Cannot find any GLR executable");
}

void PlayGame() {
    const std::string dir = OsUtils::GetCwd();
    OsUtils::StartDetached((stdext::path(dir) / GameExecutable()).string(), dir);
}

void CreateShortcut() {
    const std::string executable = GameExecutable();
    OsUtils::ShortcutInfo info;
    info.name = SHORTCUT_NAME;
    info.executablePath = executable;
    info.workingDirPath = OsUtils::GetCwd();
    info.iconPath = SHORTCUT_ICON;
    info.iconName = SHORTCUT_ICON_NAME;
    info.comment = SHORTCUT_COMMENT;
    OsUtils::CreateShortcut(info);
    g_logger->infof("%s", "");
}

}  // namespace Actions
