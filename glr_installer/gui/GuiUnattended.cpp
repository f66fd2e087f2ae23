// The unattended run: the wizard's buttons pressed in the order a user would press them.

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Tree.H>

#include <cstdlib>
#include <string>

#include "ferry/base/Logging.h"
#include "ferry/base/StopSignals.h"
#include "gui/CommandLine.h"
#include "gui/GuiGlobal.h"
#include "gui/GuiStopSignals.h"
#include "gui/GuiUtils.h"
#include "gui/GuiWidgets.h"

namespace {

// Selects every tree item labelled `version`; the number selected.
int SelectVersion(const std::string& version) {
    Fl_Tree* tree = g_Version_TreeVersions;
    tree->deselect_all(nullptr, 1);
    int count = 0;
    for (Fl_Tree_Item* item = tree->first(); item; item = tree->next(item)) {
        if (item->label() && version == item->label()) {
            tree->select(item, 1);
            count++;
        }
    }
    return count;
}

// Picks `mirror` in the Version page's choice as a user would; false when no mirror has that name.
bool PreferMirror(const std::string& mirror) {
    Fl_Choice* choice = g_Version_ChoiceMirror;
    for (int i = 1; i < choice->size(); i++) {
        if (choice->text(i) && mirror == choice->text(i)) {
            choice->value(i);
            choice->do_callback();
            return true;
        }
    }
    return false;
}

// A stop signal heard during a step (WatchStopSignalsInWindow) ends the run after it.
void ExitIfStopped() {
    Fl::check();
    if (Ferry::StopSignals::Received() != 0)
        exit(ReportStopSignal());
}

}  // namespace

void GuiUnattended(const CommandLine& options) {
    UnattendedMode = true;
    UnattendedIgnoresSpaceWarning = options.ignoreSpaceWarning;
    Fl::flush();

    // Stop on the Version page, whatever version is wanted; no self-update notice can wait for a user.
    g_Settings_CheckCustomVersion->value(1);
    g_Settings_CheckAdvancedSettings->value(1);
    g_Settings_CheckSkipSelfUpdate->value(1);
    if (options.skipConfigDownload)
        g_Settings_CheckSkipConfigDownload->value(1);
    g_Settings_CheckNoMultipartByteranges->value(options.noMultipart ? 1 : 0);
    g_Settings_CheckBitwiseExact->value(options.bitwise ? 1 : 0);
    g_Settings_CheckForceScan->value(options.forceScan ? 1 : 0);
    Fl::flush();

    g_Settings_ButtonNext->do_callback();
    Fl::flush();
    ExitIfStopped();
    Ferry::g_logger->infof("Running in unattended mode");

    if (!options.mirror.empty() && !PreferMirror(options.mirror)) {
        std::string message = "Specified mirror " + options.mirror + " not found";
        GuiShowError(message.c_str());
    }
    if (!options.version.empty() && SelectVersion(options.version) != 1) {
        std::string message = "Specified version " + options.version + " not found";
        GuiShowError(message.c_str());
    }

    g_Version_ButtonNext->do_callback();
    Fl::flush();
    ExitIfStopped();
    g_Confirm_ButtonStart->do_callback();
    Fl::flush();
    ExitIfStopped();
    g_Install_ButtonClose->do_callback();
    exit(0);
}
