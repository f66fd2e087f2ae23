#pragma once

// The installer's widget tree, written by hand with fixed geometry: one builder per page, each
// widget a global pointer. Every widget lives as long as the process; the toolkit owns them
// through their windows.

class Fl_Box;
class Fl_Button;
class Fl_Check_Button;
class Fl_Choice;
class Fl_Double_Window;
class Fl_Group;
class Fl_Input;
class Fl_Output;
class Fl_Progress;
class Fl_Text_Display;
class Fl_Tree;
class Fl_Wizard;
class GuiPhaseMark;

extern Fl_Double_Window* g_Window;
extern Fl_Wizard* g_Wizard;

extern Fl_Group* g_PageSettings;
extern Fl_Text_Display* g_Settings_TextGreetings;
extern Fl_Input* g_Settings_InputInstallDirectory;
extern Fl_Button* g_Settings_ButtonBrowseInstallDirectory;
extern Fl_Check_Button* g_Settings_CheckAdvancedSettings;
extern Fl_Check_Button* g_Settings_CheckCustomVersion;
extern Fl_Check_Button* g_Settings_CheckSkipSelfUpdate;
extern Fl_Check_Button* g_Settings_CheckSkipConfigDownload;
extern Fl_Check_Button* g_Settings_CheckForceScan;
extern Fl_Check_Button* g_Settings_CheckBitwiseExact;
extern Fl_Check_Button* g_Settings_CheckNoMultipartByteranges;
extern Fl_Progress* g_Settings_ProgressScanning;
extern Fl_Button* g_Settings_ButtonNext;
extern Fl_Button* g_Settings_ButtonReset;
extern Fl_Button* g_Settings_ButtonRestartNewDir;

extern Fl_Group* g_PageVersion;
extern Fl_Output* g_Version_OutputLastInstalledVersion;
extern Fl_Tree* g_Version_TreeVersions;
extern Fl_Input* g_Version_InputCustomManifestUrl;
extern Fl_Box* g_Version_TextCustomManifestMessage;
// Current, Final, Added, Removed, Download: addressed as a group of five by the pages.
extern Fl_Output* g_Version_OutputCurrentSize;
extern Fl_Output* g_Version_OutputFinalSize;
extern Fl_Output* g_Version_OutputAddedSize;
extern Fl_Output* g_Version_OutputRemovedSize;
extern Fl_Output* g_Version_OutputDownloadSize;
extern Fl_Button* g_Version_ButtonRefreshInfo;
extern Fl_Progress* g_Version_ProgressDownloadManifests;
extern Fl_Button* g_Version_ButtonNext;
extern Fl_Button* g_Version_ButtonBack;
extern Fl_Choice* g_Version_ChoiceMirror;

extern Fl_Group* g_PageConfirm;
extern Fl_Text_Display* g_Confirm_TextReadyToInstall;
extern Fl_Output* g_Confirm_OutputInstallDirectory;
extern Fl_Output* g_Confirm_OutputLastInstalledVersion;
extern Fl_Output* g_Confirm_OutputVersionToInstall;
extern Fl_Output* g_Confirm_OutputCurrentSize;
extern Fl_Output* g_Confirm_OutputFinalSize;
extern Fl_Output* g_Confirm_OutputAddedSize;
extern Fl_Output* g_Confirm_OutputRemovedSize;
extern Fl_Output* g_Confirm_OutputDownloadSize;
extern Fl_Button* g_Confirm_ButtonStart;
extern Fl_Button* g_Confirm_ButtonBack;

extern Fl_Group* g_PageInstall;
extern Fl_Text_Display* g_Install_TextInstalling;
extern Fl_Progress* g_Install_ProgressDownload;
extern Fl_Box* g_Install_OutputRemainDownload;
extern Fl_Progress* g_Install_ProgressVerify;
extern Fl_Progress* g_Install_ProgressRepack;
extern Fl_Progress* g_Install_ProgressFinalize;
extern Fl_Text_Display* g_Install_TextFinishedInstall;
extern Fl_Button* g_Install_ButtonClose;
extern Fl_Button* g_Install_ButtonPlay;  // after a successful install only
extern Fl_Button* g_Install_ButtonCancel;
extern Fl_Button* g_Install_ButtonRestoreCfg;
extern Fl_Text_Display* g_Install_TextAdditional;
extern Fl_Button* g_Install_ButtonCreateShortcut;
// Downloading, checking, rebuilding archives, finishing: one beside each bar.
extern GuiPhaseMark* g_Install_PhaseDownload;
extern GuiPhaseMark* g_Install_PhaseVerify;
extern GuiPhaseMark* g_Install_PhaseRepack;
extern GuiPhaseMark* g_Install_PhaseFinalize;

extern Fl_Double_Window* g_HelpWindow;
extern Fl_Text_Display* g_Help_TextParameters;

// Builds the main window and every widget in it. Called once.
Fl_Double_Window* BuildMainWindow();
// Builds the command-line help window.
Fl_Double_Window* BuildHelpWindow();

void WizardGoNext();
void WizardGoPrev();
