// The Settings page's Next, which prepares everything the Version page needs, and its Restart.

#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Tree.H>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "actions/Actions.h"
#include "ferry/base/StdString.h"
#include "gui/GuiPages.h"
#include "gui/GuiUtils.h"
#include "gui/GuiWidgets.h"
#include "gui/ProgressIndicatorGui.h"
#include "platform/ExecutablePath.h"
#include "state/State.h"

namespace {

// The directory checks; false when they failed. Whether the disk holds the chosen version is
// asked once there is a plan (Version page's Next).
bool ConfirmInstallDirectory(const std::string& dir) {
    try {
        Actions::CheckSpaceAndPermissions(dir);
    } catch (const std::exception& e) {
        GuiShowFailure(e, "Next");
        return false;
    }
    return true;
}

// One step of Next with the page's controls deactivated and its bar showing progress. The guard
// and the indicator are undone before a failure is shown; false after a failure.
bool RunStage(const std::function<void(ProgressIndicatorGui&)>& action) {
    try {
        GuiDeactivateGuard guard(g_PageSettings);
        ProgressIndicatorGui progress(g_Settings_ProgressScanning);
        action(progress);
        g_Settings_ProgressScanning->hide();
        return true;
    } catch (const std::exception& e) {
        GuiShowFailure(e, "Next");
        g_Settings_ProgressScanning->hide();
        return false;
    }
}

void FillVersionTree() {
    Fl_Tree* tree = g_Version_TreeVersions;
    const InstallerConfig& config = g_state->config;
    tree->clear();
    // The tree places items as they are added, so the order has to be set before the loop.
    tree->sortorder(FL_TREE_SORT_DESCENDING);
    std::string defaultVersion = config.GetDefaultVersion();
    for (const std::string& version : config.GetAllVersions()) {
        // The version becomes the last part of a slash-separated path: folders "a" and "b" with
        // version "x" give "a/b/x", and the tree creates the folders it lacks.
        std::vector<std::string> path = config.GetFolderPath(version);
        path.push_back(version);
        Fl_Tree_Item* item = tree->add(stdext::join(path, "/").c_str());
        // The tree can return null for an item it did not add. The 1 asks it to run its callback
        // for the selection.
        if (item && version == defaultVersion)
            tree->select(item, 1);
    }
    tree->redraw();
}

void FillMirrorChoice() {
    Fl_Choice* choice = g_Version_ChoiceMirror;
    choice->clear();
    // Takes index 0, so the mirrors follow from index 1 in the configuration's order. Code that
    // reads the choice has to allow for this shift.
    choice->add("[auto]");
    for (const std::string& mirror : g_state->config.GetAllMirrors()) {
        // Set as plain text: add() would read '/', '&' and '_' in a name as menu syntax.
        int index = choice->add("mirror");
        choice->replace(index, mirror.c_str());
    }
    // Goes back to "[auto]" on each pass through Next, since the list may have changed and an old
    // index could mean another mirror.
    choice->value(0);
}

}  // namespace

void cb_Settings_ButtonRestartNewDir(Fl_Widget*) {
    std::string dir = g_Settings_InputInstallDirectory->value();
    if (!ConfirmInstallDirectory(dir))
        return;
    try {
        Actions::RestartWithInstallDir(dir);
    } catch (const std::exception& e) {
        GuiShowFailure(e, "Next");
    }
}

void cb_Settings_ButtonNext(Fl_Widget*) {
    if (!ConfirmInstallDirectory(OsUtils::GetCwd()))
        return;
    try {
        Actions::StartLogFile();
        Actions::LockInstallDirectory();
    } catch (const std::exception& e) {
        GuiShowFailure(e, "Next");
        return;
    }

    bool skipSelfUpdate = g_Settings_CheckSkipSelfUpdate->value() != 0;
    bool carryOn = RunStage([&](ProgressIndicatorGui& progress) {
        if (skipSelfUpdate || !Actions::NeedsSelfUpdate(&progress))
            return;
        GuiMessageBox(mbfMessage | mbfInfo,
                      "New version of installer has been downloaded. Installer will be restarted to finish update.");
        Actions::DoSelfUpdate();
    });
    if (!carryOn)
        return;

    bool download = g_Settings_CheckSkipConfigDownload->value() == 0;
    if (!RunStage([&](ProgressIndicatorGui& progress) { Actions::ReadConfigFile(download, &progress); }))
        return;

    bool forceScan = g_Settings_CheckForceScan->value() != 0;
    if (!RunStage(
            [&](ProgressIndicatorGui& progress) { Actions::ScanInstallDirectoryIfNecessary(forceScan, &progress); }))
        return;

    try {
        FillVersionTree();
        g_Version_OutputLastInstalledVersion->value(g_state->lastInstall.GetVersion().c_str());
        FillMirrorChoice();
    } catch (const std::exception& e) {
        GuiShowFailure(e, "Next");
        return;
    }
    bool customVersion = g_Settings_CheckCustomVersion->value() != 0;
    Actions::ForgetEvaluation();
    g_Version_TreeVersions->do_callback();
    WizardGoNext();
    if (!customVersion)
        g_Version_ButtonNext->do_callback();
}
