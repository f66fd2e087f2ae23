/*
 * Builds the installer's windows and keeps their widgets in global pointers that the page handlers
 * and the unattended run use directly. BuildMainWindow opens the window, then the wizard, then
 * each page in turn, relying on FLTK's rule that a new widget joins the group currently open. Each
 * group must be closed with end() before its next sibling is made. The buttons that move between
 * pages first get plain next and previous callbacks, to be replaced by the real handlers.
 * Positions are absolute window coordinates, so moving one widget means checking its neighbours by
 * hand.
 */
#include "gui/GuiWidgets.h"

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Tree.H>
#include <FL/Fl_Wizard.H>

#include <FL/Fl_JPEG_Image.H>

#include "gui/GuiPhaseMark.h"
#include "gui/LeftPanelImage.h"

// Null until BuildMainWindow has run, like the page widgets below. FLTK groups own their children,
// so deleting the window destroys them too and leaves these pointers dangling.
Fl_Double_Window* g_Window = nullptr;
Fl_Wizard* g_Wizard = nullptr;

Fl_Group* g_PageSettings = nullptr;
Fl_Text_Display* g_Settings_TextGreetings = nullptr;
Fl_Input* g_Settings_InputInstallDirectory = nullptr;
Fl_Button* g_Settings_ButtonBrowseInstallDirectory = nullptr;
// GuiUnattended sets the check boxes through value(), which does not run their callbacks. A
// handler that needs their state must read it from the widget when the page is left.
Fl_Check_Button* g_Settings_CheckAdvancedSettings = nullptr;
Fl_Check_Button* g_Settings_CheckCustomVersion = nullptr;
Fl_Check_Button* g_Settings_CheckSkipSelfUpdate = nullptr;
Fl_Check_Button* g_Settings_CheckSkipConfigDownload = nullptr;
Fl_Check_Button* g_Settings_CheckForceScan = nullptr;
Fl_Check_Button* g_Settings_CheckBitwiseExact = nullptr;
Fl_Check_Button* g_Settings_CheckNoMultipartByteranges = nullptr;
Fl_Progress* g_Settings_ProgressScanning = nullptr;
Fl_Button* g_Settings_ButtonNext = nullptr;
Fl_Button* g_Settings_ButtonReset = nullptr;
Fl_Button* g_Settings_ButtonRestartNewDir = nullptr;

Fl_Group* g_PageVersion = nullptr;
Fl_Output* g_Version_OutputLastInstalledVersion = nullptr;
Fl_Tree* g_Version_TreeVersions = nullptr;
Fl_Input* g_Version_InputCustomManifestUrl = nullptr;
Fl_Box* g_Version_TextCustomManifestMessage = nullptr;
Fl_Output* g_Version_OutputCurrentSize = nullptr;
Fl_Output* g_Version_OutputFinalSize = nullptr;
Fl_Output* g_Version_OutputAddedSize = nullptr;
Fl_Output* g_Version_OutputRemovedSize = nullptr;
Fl_Output* g_Version_OutputDownloadSize = nullptr;
Fl_Button* g_Version_ButtonRefreshInfo = nullptr;
Fl_Progress* g_Version_ProgressDownloadManifests = nullptr;
Fl_Button* g_Version_ButtonNext = nullptr;
Fl_Button* g_Version_ButtonBack = nullptr;
Fl_Choice* g_Version_ChoiceMirror = nullptr;

// The five size fields of the Version page exist here again as separate widgets, so a number shown
// on both pages has to be set on both.
Fl_Group* g_PageConfirm = nullptr;
Fl_Text_Display* g_Confirm_TextReadyToInstall = nullptr;
Fl_Output* g_Confirm_OutputInstallDirectory = nullptr;
Fl_Output* g_Confirm_OutputLastInstalledVersion = nullptr;
Fl_Output* g_Confirm_OutputVersionToInstall = nullptr;
Fl_Output* g_Confirm_OutputCurrentSize = nullptr;
Fl_Output* g_Confirm_OutputFinalSize = nullptr;
Fl_Output* g_Confirm_OutputAddedSize = nullptr;
Fl_Output* g_Confirm_OutputRemovedSize = nullptr;
Fl_Output* g_Confirm_OutputDownloadSize = nullptr;
Fl_Button* g_Confirm_ButtonStart = nullptr;
Fl_Button* g_Confirm_ButtonBack = nullptr;

Fl_Group* g_PageInstall = nullptr;
Fl_Text_Display* g_Install_TextInstalling = nullptr;
Fl_Progress* g_Install_ProgressDownload = nullptr;
Fl_Box* g_Install_OutputRemainDownload = nullptr;
Fl_Progress* g_Install_ProgressVerify = nullptr;
Fl_Progress* g_Install_ProgressRepack = nullptr;
Fl_Progress* g_Install_ProgressFinalize = nullptr;
Fl_Text_Display* g_Install_TextFinishedInstall = nullptr;
Fl_Button* g_Install_ButtonClose = nullptr;
Fl_Button* g_Install_ButtonPlay = nullptr;
Fl_Button* g_Install_ButtonCancel = nullptr;
Fl_Button* g_Install_ButtonRestoreCfg = nullptr;
Fl_Text_Display* g_Install_TextAdditional = nullptr;
Fl_Button* g_Install_ButtonCreateShortcut = nullptr;
// One mark for each progress bar above, in the order the phases are laid out on the page.
GuiPhaseMark* g_Install_PhaseDownload = nullptr;
GuiPhaseMark* g_Install_PhaseVerify = nullptr;
GuiPhaseMark* g_Install_PhaseRepack = nullptr;
GuiPhaseMark* g_Install_PhaseFinalize = nullptr;

// Set by BuildHelpWindow, independently of the main window.
Fl_Double_Window* g_HelpWindow = nullptr;
Fl_Text_Display* g_Help_TextParameters = nullptr;

// Fl_Wizard shows the next child in the order added, and does nothing on the last page.
void WizardGoNext() {
    g_Wizard->next();
}

// The counterpart of WizardGoNext; it does nothing on the first page.
void WizardGoPrev() {
    g_Wizard->prev();
}

// Placeholders until the real handlers are bound at start-up.
static void cb_WizardGoNext(Fl_Widget*, void*) {
    WizardGoNext();
}

static void cb_WizardGoPrev(Fl_Widget*, void*) {
    WizardGoPrev();
}

// Multi-line texts sit on the window background with no frame of their own.
static Fl_Text_Display* NewTextPanel(int x, int y, int w, int h) {
    // No text buffer is attached here, so one must be set with buffer() before the panel can show
    // text.
    Fl_Text_Display* o = new Fl_Text_Display(x, y, w, h);
    o->box(FL_NO_BOX);
    // The same colour entry that GuiSetStyles redefines, so the panel keeps matching the window
    // after styling.
    o->color(FL_BACKGROUND_COLOR);
    o->align(Fl_Align(FL_ALIGN_LEFT));
    return o;
}

static Fl_Check_Button* NewCheckButton(int x, int y, int w, int h, const char* label, const char* tooltip) {
    Fl_Check_Button* o = new Fl_Check_Button(x, y, w, h, label);
    o->tooltip(tooltip);
    // For a check button this is the box around the tick. SetStyleRecursive passes check buttons
    // by, so the sunken look set here stays.
    o->down_box(FL_DOWN_BOX);
    return o;
}

static Fl_Output* NewSizeOutput(int x, int y, int w, int h, const char* label, const char* tooltip, Fl_Align align) {
    Fl_Output* o = new Fl_Output(x, y, w, h, label);
    o->tooltip(tooltip);
    // The label's side decides the spacing a caller needs: the Version page puts it on top and
    // leaves room between rows, the Confirm page puts it at the left.
    o->align(align);
    return o;
}

static void BuildPageSettings() {
    // The constructor makes this group the current one, so the widgets created up to end() become
    // its children. It is the one page not hidden, which makes it the wizard's first page.
    g_PageSettings = new Fl_Group(325, 0, 720, 550, "Page 1: Settings");
    g_Settings_TextGreetings = NewTextPanel(340, 35, 660, 70);
    g_Settings_InputInstallDirectory = new Fl_Input(470, 125, 460, 20, "Install directory: ");
    g_Settings_InputInstallDirectory->tooltip(
        "This is where the game will be installed. Choose a directory your user can write to, like "
        "~/Games/Gloamreach; system directories such as /usr or /opt belong to root.");
    g_Settings_ButtonBrowseInstallDirectory = new Fl_Button(940, 125, 60, 20, "Browse");
    // A frame drawn around the advanced check boxes, which are its siblings.
    new Fl_Box(FL_ENGRAVED_BOX, 395, 311, 505, 94, nullptr);
    // This box switches the ones in the frame and sits just above it: 283 + 20 = 303, while the
    // frame starts at 311. The five inside use rows 323, 348 and 373; the last ends at 393, before
    // the frame's bottom at 311 + 94 = 405.
    g_Settings_CheckAdvancedSettings = NewCheckButton(395, 283, 205, 20, "Advanced settings",
                                                      "Unlock settings shown below. Using them is not recommended.");
    g_Settings_CheckCustomVersion = NewCheckButton(
        395, 245, 200, 20, "Get custom version",
        "Click this checkbox if you want to install custom version of GLR. Otherwise, the most recent official "
        "release will be installed.");
    g_Settings_CheckSkipSelfUpdate = NewCheckButton(415, 323, 225, 20, "Skip installer self-update",
                                                    "Do not download new version of this installer.");
    g_Settings_CheckSkipConfigDownload = NewCheckButton(
        415, 348, 225, 20, "Skip config file download",
        "Do not download up-to-date configuration file. Use information from glr_installer.ini in the install "
        "directory instead.");
    g_Settings_CheckForceScan = NewCheckButton(
        415, 373, 220, 20, "Force scan",
        "Be sure to reanalyze all pk4 and zip files in the install directory before proceeding. This can be useful "
        "if local version is suspected to be corrupted.");
    g_Settings_CheckBitwiseExact =
        NewCheckButton(680, 323, 210, 20, "Bitwise exact zips",
                       "Make zip files bitwise the same as on server, possible at the cost of more download.");
    g_Settings_CheckNoMultipartByteranges = NewCheckButton(
        680, 348, 210, 20, "No multipart byteranges",
        "Never use multipart byterange HTTP requests, use only single-range requests. This makes downloads slower, "
        "but can help in case of network issues.");
    // The bar and the Next button both end at x 1015 (335 + 680 and 935 + 80), which leaves 10 px
    // to the edge of the 1025 px window.
    g_Settings_ProgressScanning = new Fl_Progress(335, 480, 680, 20, "scanning...");
    g_Settings_ButtonNext = new Fl_Button(935, 510, 80, 30, "Next");
    g_Settings_ButtonNext->callback(cb_WizardGoNext);
    // Four buttons on four pages claim Enter. FLTK offers shortcuts only to visible, active
    // widgets, so the key reaches just the page on show.
    g_Settings_ButtonNext->shortcut(FL_Enter);  // the page's default button
    g_Settings_ButtonReset = new Fl_Button(335, 510, 80, 30, "Reset");
    g_Settings_ButtonReset->tooltip("Reset all settings on this page to defaults.");
    g_Settings_ButtonReset->callback(cb_WizardGoPrev);
    g_Settings_ButtonRestartNewDir = new Fl_Button(590, 155, 150, 30, "Create_and_Restart");
    // Makes the wizard the current group again; without it the next page would be nested in this
    // one.
    g_PageSettings->end();
}

static void BuildPageVersion() {
    g_PageVersion = new Fl_Group(325, 0, 700, 550, "Page 2: Choose Version");
    // Later pages start hidden, since a wizard shows a single child at a time.
    g_PageVersion->hide();
    g_Version_OutputLastInstalledVersion = new Fl_Output(610, 10, 390, 20, "Version installed during last update: ");
    g_Version_OutputLastInstalledVersion->tooltip(
        "This version was installed in this directory the last time. It does not affect the installation procedure "
        "in any way, and is displayed only for information.");
    // Ends at y 430 and x 885. The hint and the URL field follow below at 432 and 450, and the
    // size column begins 10 px to the right, so a larger tree would cover them.
    g_Version_TreeVersions = new Fl_Tree(345, 40, 540, 390);
    g_Version_InputCustomManifestUrl = new Fl_Input(505, 450, 495, 20, "Custom manifest URL:");
    g_Version_InputCustomManifestUrl->tooltip(
        "Do not enter anything here unless you know what you are doing! This is only used to share quick test "
        "patches and unofficial versions.");
    g_Version_TextCustomManifestMessage = new Fl_Box(
        345, 432, 670, 16, "In the GUI tree above, select the base version from which the custom one was branched.");
    // Rows are 50 px apart and 20 px high, which leaves 30 px above each field for its label.
    g_Version_OutputCurrentSize = NewSizeOutput(895, 60, 120, 20, "Current Size:", nullptr, FL_ALIGN_TOP);
    g_Version_OutputFinalSize = NewSizeOutput(895, 110, 120, 20, "Final Size:", nullptr, FL_ALIGN_TOP);
    g_Version_OutputAddedSize = NewSizeOutput(895, 160, 120, 20, "Added Size:", nullptr, FL_ALIGN_TOP);
    g_Version_OutputRemovedSize = NewSizeOutput(895, 210, 120, 20, "Removed Size:", nullptr, FL_ALIGN_TOP);
    g_Version_OutputDownloadSize = NewSizeOutput(895, 260, 120, 20, "Download Size:", nullptr, FL_ALIGN_TOP);
    g_Version_ButtonRefreshInfo = new Fl_Button(895, 300, 120, 30, "Refresh Info");
    g_Version_ButtonRefreshInfo->tooltip(
        "Click to update the numbers shown above. It can trigger downloading a bit of data, but it will be "
        "downloaded sooner or later anyway.");
    g_Version_ProgressDownloadManifests = new Fl_Progress(335, 480, 680, 20, "downloading...");
    g_Version_ButtonNext = new Fl_Button(935, 510, 80, 30, "Next");
    g_Version_ButtonNext->tooltip("To unlock it, select one version of the game to install.");
    // The unattended run calls this button's callback directly and goes on to the Confirm page's
    // button when it returns, so a handler bound here has to finish its work before returning.
    g_Version_ButtonNext->callback(cb_WizardGoNext);
    g_Version_ButtonNext->shortcut(FL_Enter);  // the page's default button
    g_Version_ButtonBack = new Fl_Button(335, 510, 80, 30, "Back");
    g_Version_ButtonBack->callback(cb_WizardGoPrev);
    // Created empty. PreferMirror starts its search at entry 1, so the code that fills the list
    // must keep entry 0 for something other than a mirror.
    g_Version_ChoiceMirror = new Fl_Choice(895, 380, 120, 20, "Prefer Mirror:");
    g_Version_ChoiceMirror->tooltip(
        "If you select a mirror here, then it will be used for all downloads. If you don't, then mirrors will be "
        "chosen randomly for better distribution of traffic among mirror hosters.");
    // Fl_Choice is no Fl_Button and SetStyleRecursive has no case for it, so its border box is set
    // by hand.
    g_Version_ChoiceMirror->down_box(FL_BORDER_BOX);
    g_Version_ChoiceMirror->align(Fl_Align(FL_ALIGN_TOP));
    g_PageVersion->end();
}

static void BuildPageConfirm() {
    g_PageConfirm = new Fl_Group(325, 0, 700, 550, "Page 3: Confirmation");
    g_PageConfirm->hide();
    g_Confirm_TextReadyToInstall = NewTextPanel(340, 35, 660, 55);
    g_Confirm_OutputInstallDirectory = new Fl_Output(470, 115, 530, 20, "Install directory:  ");
    g_Confirm_OutputLastInstalledVersion = new Fl_Output(610, 150, 390, 20, "Version installed during last update:  ");
    g_Confirm_OutputVersionToInstall = new Fl_Output(610, 185, 390, 20, "Version to be installed:  ");
    // The size rows are 35 px apart, from y 245 to 385, closer than on the Version page because
    // the labels stand beside the fields.
    g_Confirm_OutputCurrentSize = NewSizeOutput(
        610, 245, 105, 20, "Current Size:", "The full size of currently installed GLR files.", FL_ALIGN_LEFT);
    g_Confirm_OutputFinalSize =
        NewSizeOutput(610, 280, 105, 20, "Final Size:", "The full size of the version being installed.", FL_ALIGN_LEFT);
    g_Confirm_OutputAddedSize = NewSizeOutput(
        610, 315, 105, 20, "Added Size:", "How much data will be added to the installation.", FL_ALIGN_LEFT);
    g_Confirm_OutputRemovedSize = NewSizeOutput(
        610, 350, 105, 20, "Removed Size:", "How much existing data will be removed from installation.", FL_ALIGN_LEFT);
    g_Confirm_OutputDownloadSize = NewSizeOutput(
        610, 385, 105, 20, "Download Size:", "The installer will download approximately this amount of data.",
        FL_ALIGN_LEFT);
    g_Confirm_ButtonStart = new Fl_Button(935, 510, 80, 30, "START");
    g_Confirm_ButtonStart->tooltip("Note: there is no turning back!");
    // In an unattended run the Close callback and exit(0) follow as soon as this one returns. The
    // handler bound here must therefore return only when the installation is over.
    g_Confirm_ButtonStart->callback(cb_WizardGoNext);
    g_Confirm_ButtonStart->shortcut(FL_Enter);  // the page's default button
    g_Confirm_ButtonBack = new Fl_Button(335, 510, 80, 30, "Back");
    g_Confirm_ButtonBack->callback(cb_WizardGoPrev);
    g_PageConfirm->end();
}

static void BuildPageInstall() {
    g_PageInstall = new Fl_Group(325, 0, 700, 550, "Page 4: Installing");
    g_PageInstall->hide();
    g_Install_TextInstalling = NewTextPanel(340, 35, 660, 75);
    // Each phase's name left of its bar, ticked once done.
    g_Install_PhaseDownload = new GuiPhaseMark(335, 120, 195, 20, "Downloading", nullptr);
    // Each mark is given the one before it, so they have to be built in phase order; the first
    // gets null. Their rows (120, 170, 220, 270) match those of the progress bars.
    g_Install_PhaseVerify = new GuiPhaseMark(335, 170, 195, 20, "Checking", g_Install_PhaseDownload);
    g_Install_PhaseRepack = new GuiPhaseMark(335, 220, 195, 20, "Rebuilding archives", g_Install_PhaseVerify);
    g_Install_PhaseFinalize = new GuiPhaseMark(335, 270, 195, 20, "Finishing", g_Install_PhaseRepack);
    g_Install_ProgressDownload = new Fl_Progress(535, 120, 480, 20, "Downloading...");
    // Bytes done of the total, the speed and the time left, below the download's bar.
    g_Install_OutputRemainDownload = new Fl_Box(535, 141, 480, 20, "");
    // Without FL_ALIGN_INSIDE a left-aligned label would be drawn outside the box, over the phase
    // marks.
    g_Install_OutputRemainDownload->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
    g_Install_ProgressVerify = new Fl_Progress(535, 170, 480, 20, "Verifying...");
    g_Install_ProgressRepack = new Fl_Progress(535, 220, 480, 20, "Repacking...");
    g_Install_ProgressFinalize = new Fl_Progress(535, 270, 480, 20, "Finalizing...");
    // Takes the place of the "installing" text once the install has finished.
    g_Install_TextFinishedInstall = NewTextPanel(340, 35, 660, 55);
    // The finished text above shares its position with the "installing" text, so only one of the
    // two may be visible at a time.
    g_Install_ButtonClose = new Fl_Button(935, 510, 80, 30, "Close");
    g_Install_ButtonClose->callback(cb_WizardGoNext);
    g_Install_ButtonClose->shortcut(FL_Enter);  // the page's default button
    g_Install_ButtonPlay = new Fl_Button(845, 510, 80, 30, "Play");
    g_Install_ButtonPlay->tooltip("Starts the game and closes the installer.");
    // ActOnStopSignal takes this button being visible and active on the Install page as the sign
    // that a download is running. It must be deactivated or hidden as soon as the download ends,
    // or a stop signal would try to interrupt a download instead of waiting.
    g_Install_ButtonCancel = new Fl_Button(335, 510, 80, 30, "Cancel");
    g_Install_ButtonCancel->tooltip(
        "WARNING: This will stop the installation! What was downloaded and verified is kept for the next start.");
    g_Install_ButtonCancel->callback(cb_WizardGoPrev);
    g_Install_ButtonRestoreCfg = new Fl_Button(380, 390, 190, 30, "Restore old gloam.cfg");
    g_Install_ButtonRestoreCfg->tooltip(
        "NOT RECOMMENDED! File gloam.cfg contains most of user settings, like antialiasing level, play music in "
        "menu, etc. Installer has deleted this config file because it can conflict with the new version of the "
        "game. Click this button to restore deleted config file.");
    // Ends at y 385, just above the two buttons at y 390 that restore the config file and create a
    // shortcut.
    g_Install_TextAdditional = NewTextPanel(340, 345, 660, 40);
    g_Install_ButtonCreateShortcut = new Fl_Button(790, 390, 145, 30, "Create shortcut");
    g_Install_ButtonCreateShortcut->tooltip("Creates desktop shortcut for GLR executable (for the current user).");
    g_PageInstall->end();
}

Fl_Double_Window* BuildMainWindow() {
    // No other group may be open at this point, or the window would become a child of it. The same
    // holds for BuildHelpWindow.
    g_Window = new Fl_Double_Window(1025, 550, "Gloamreach installer v?.??");
    g_Window->align(Fl_Align(FL_ALIGN_CLIP | FL_ALIGN_INSIDE));
    // The wizard is 20 px wider than the window; the overhang is never drawn.
    g_Wizard = new Fl_Wizard(325, 0, 720, 550);
    // The order of these calls is the order of the pages, because next() and prev() step through
    // the wizard's children as they were added.
    BuildPageSettings();
    BuildPageVersion();
    BuildPageConfirm();
    BuildPageInstall();
    // Closed before the left panel is made; otherwise the panel would become a fifth page.
    g_Wizard->end();
    // Fills the strip from x 0 to 325, where the wizard begins.
    Fl_Box* leftPanel = new Fl_Box(0, 0, 325, 550);
    leftPanel->image(GetLeftPanelImage());
    g_Window->end();
    // The window is built but not yet shown; that is left to the caller.
    return g_Window;
}

Fl_Double_Window* BuildHelpWindow() {
    g_HelpWindow = new Fl_Double_Window(450, 320, "Gloamreach installer: help");
    // A margin of 20 px on every side: 20 + 410 + 20 = 450 and 20 + 280 + 20 = 320.
    g_Help_TextParameters = new Fl_Text_Display(20, 20, 410, 280);
    g_Help_TextParameters->box(FL_NO_BOX);
    g_Help_TextParameters->color(FL_BACKGROUND_COLOR);
    g_HelpWindow->end();
    return g_HelpWindow;
}
