#pragma once

// Handlers of the wizard's pages, bound by GuiInstallCallbacks. Each catches every failure of the
// actions it calls, shows it in an error box and leaves the wizard on a sensible page.

#include <cstdint>
#include <string>

class Fl_Widget;

// Settings page.
void cb_Settings_InputInstallDirectory(Fl_Widget*);
void cb_Settings_ButtonBrowseInstallDirectory(Fl_Widget*);
void cb_Settings_ButtonRestartNewDir(Fl_Widget*);
void cb_Settings_CheckAdvancedSettings(Fl_Widget*);
void cb_Settings_ButtonReset(Fl_Widget*);
void cb_Settings_ButtonNext(Fl_Widget*);

// Version page.
void Version_UpdateGui();
void cb_Version_TreeVersions(Fl_Widget*);
void cb_Version_InputCustomManifestUrl(Fl_Widget*);
void cb_Version_ButtonRefreshInfo(Fl_Widget*);
void cb_Version_ButtonNext(Fl_Widget*);
void cb_Version_ChoiceMirror(Fl_Widget*);
// Decimal megabytes rounded up: "0 MB", "1 MB" for 1 byte, "2 MB" for 1,000,001 bytes.
std::string FormatSizeMB(uint64_t bytes);

// Confirm and Install pages.
void cb_Confirm_ButtonBack(Fl_Widget*);
void cb_Confirm_ButtonStart(Fl_Widget*);
void Install_MetaPerformInstall();
void Install_UpdateAdditional();
// The page after a successful install: the finished text and the additional actions.
void Install_ShowFinished();
void cb_Install_ButtonRestoreCfg(Fl_Widget*);
void cb_Install_ButtonCreateShortcut(Fl_Widget*);
[[noreturn]] void cb_Install_ButtonClose(Fl_Widget*);
// Starts the game; true when it started, false after showing why it did not.
bool Install_Play();
// Starts the game and, when it started, ends the installer.
void cb_Install_ButtonPlay(Fl_Widget*);
