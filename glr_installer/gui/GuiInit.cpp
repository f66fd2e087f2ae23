// Start-up of the main window: its state, its handlers and its styles.

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Tree.H>

#include "gui/GuiGlobal.h"
#include "gui/GuiPages.h"
#include "gui/GuiScale.h"
#include "gui/GuiUtils.h"
#include "gui/GuiWidgets.h"

// Expects the window to be freshly built: GuiFitMainWindow multiplies the font sizes it finds in
// the widgets, so a second run would enlarge them twice.
void GuiInitAll() {
    GuiSetIcon(g_Window);
    // Before the initial state, which centres the window by its final size.
    GuiFitMainWindow(Fl::w(), Fl::h(), GuiDetectScale());
    GuiToInitialState();
    GuiInstallCallbacks();
    GuiSetStyles(g_Window);
}

// Goes through the global widget pointers, so the whole window must exist before this runs.
void GuiInstallCallbacks() {
    // Replaces FLTK's default close handler, which would simply hide the window.
    g_Window->callback(cb_TryToExit);
    // By default an input reports only when it loses the focus or is left; this makes the handler
    // run on each edit.
    g_Settings_InputInstallDirectory->when(FL_WHEN_CHANGED);
    g_Settings_InputInstallDirectory->callback(cb_Settings_InputInstallDirectory);
    g_Settings_ButtonBrowseInstallDirectory->callback(cb_Settings_ButtonBrowseInstallDirectory);
    g_Settings_ButtonRestartNewDir->callback(cb_Settings_ButtonRestartNewDir);
    g_Settings_ButtonReset->callback(cb_Settings_ButtonReset);
    g_Settings_CheckAdvancedSettings->callback(cb_Settings_CheckAdvancedSettings);
    g_Settings_ButtonNext->callback(cb_Settings_ButtonNext);
    // FLTK runs this when the selection changes; the Settings page's Next and the evaluation also
    // run it by hand to bring the page up to date.
    g_Version_TreeVersions->callback(cb_Version_TreeVersions);
    g_Version_InputCustomManifestUrl->when(FL_WHEN_CHANGED);
    g_Version_InputCustomManifestUrl->callback(cb_Version_InputCustomManifestUrl);
    g_Version_ButtonRefreshInfo->callback(cb_Version_ButtonRefreshInfo);
    g_Version_ButtonNext->callback(cb_Version_ButtonNext);
    g_Version_ChoiceMirror->callback(cb_Version_ChoiceMirror);
    g_Confirm_ButtonBack->callback(cb_Confirm_ButtonBack);
    g_Confirm_ButtonStart->callback(cb_Confirm_ButtonStart);
    g_Install_ButtonRestoreCfg->callback(cb_Install_ButtonRestoreCfg);
    g_Install_ButtonCreateShortcut->callback(cb_Install_ButtonCreateShortcut);
    // Cancel only raises a flag. The running stage ends when a progress indicator notices it, and
    // the resulting exception unwinds into Install_MetaPerformInstall.
    g_Install_ButtonCancel->callback(cb_RaiseInterruptFlag);
    g_Install_ButtonClose->callback(cb_Install_ButtonClose);
    g_Install_ButtonPlay->callback(cb_Install_ButtonPlay);
    // The Version page's Back keeps its construction-time handler.
    g_Settings_ButtonReset->do_callback();
}
