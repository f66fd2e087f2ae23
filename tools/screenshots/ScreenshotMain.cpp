// Shows one screen of the installer and keeps it up until killed, so that a script can capture it.
// Usage: glr_screenshot help | settings | version | confirm | stopped | install | finished | error | details | question
// The layout scale follows the display, or GLR_GUI_SCALE.

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Tree.H>
#include <FL/Fl_Wizard.H>

#include <cstdio>
#include <cstring>

#include "ferry/base/Logging.h"
#include "gui/GuiGlobal.h"
#include "gui/GuiHelp.h"
#include "gui/GuiPages.h"
#include "gui/GuiPhaseMark.h"
#include "gui/GuiUtils.h"
#include "gui/GuiWidgets.h"
#include "gui/ProgressIndicatorGui.h"

// What the pages show in the middle of a typical update, so the captures look like real use.
static void FillSampleValues() {
    Fl_Tree* tree = g_Version_TreeVersions;
    tree->clear();
    tree->sortorder(FL_TREE_SORT_DESCENDING);
    for (const char* path : {"release/2.x/2.10", "release/2.x/2.09", "release/1.x/1.08", "beta/2.11-beta"})
        tree->add(path);
    tree->select("release/2.x/2.10", 0);
    g_Version_OutputLastInstalledVersion->value("2.09");
    g_Version_ChoiceMirror->add("[auto]");
    g_Version_ChoiceMirror->value(0);

    const char* sizes[] = {"3012 MB", "3260 MB", "412 MB", "164 MB", "398 MB"};
    Fl_Output* versionSizes[] = {g_Version_OutputCurrentSize, g_Version_OutputFinalSize, g_Version_OutputAddedSize,
                                 g_Version_OutputRemovedSize, g_Version_OutputDownloadSize};
    Fl_Output* confirmSizes[] = {g_Confirm_OutputCurrentSize, g_Confirm_OutputFinalSize, g_Confirm_OutputAddedSize,
                                 g_Confirm_OutputRemovedSize, g_Confirm_OutputDownloadSize};
    for (int i = 0; i < 5; i++) {
        versionSizes[i]->value(sizes[i]);
        versionSizes[i]->activate();
        confirmSizes[i]->value(sizes[i]);
    }
    g_Version_ButtonNext->activate();
    g_Version_ButtonRefreshInfo->hide();
    g_Confirm_OutputInstallDirectory->value(g_Settings_InputInstallDirectory->value());
    g_Confirm_OutputLastInstalledVersion->value("2.09");
    g_Confirm_OutputVersionToInstall->value("2.10");

    // Part-way values, so the capture shows what a running download looks like.
    g_Install_ProgressDownload->show();
    g_Install_ProgressDownload->value(40);
    g_Install_ProgressDownload->label("Downloading \"glr_maps.pk4\"...");
    g_Install_ProgressVerify->value(35);
    g_Install_ProgressVerify->label("Verifying");
    g_Install_OutputRemainDownload->show();
    g_Install_OutputRemainDownload->copy_label(FormatDownloadStats(160000000, 398000000, 100, 4300000).c_str());
    g_Install_PhaseDownload->SetState(GuiPhaseMark::Current);
    g_Install_ButtonClose->deactivate();
    g_Install_ButtonRestoreCfg->hide();
    g_Install_ButtonCreateShortcut->hide();
    ShowInstallingText("Resuming: 745 kB already downloaded");
}

// The Install page after a successful install, with its additional actions.
static void ShowFinished() {
    for (Fl_Progress* bar :
         {g_Install_ProgressDownload, g_Install_ProgressVerify, g_Install_ProgressRepack, g_Install_ProgressFinalize}) {
        bar->show();
        bar->value(100);
        bar->label("done");
    }
    g_Install_OutputRemainDownload->hide();
    for (GuiPhaseMark* phase :
         {g_Install_PhaseDownload, g_Install_PhaseVerify, g_Install_PhaseRepack, g_Install_PhaseFinalize})
        phase->SetState(GuiPhaseMark::Done);
    Install_ShowFinished();
}

// The error a player met when the server went away mid-download: one long line with a URL.
const char LONG_ERROR[] =
    "Source http://127.0.0.1:41377/versions/1.0/ failed: Unexpected CURL error 18 on URL "
    "http://127.0.0.1:41377/versions/1.0/glr_base01.pk4: transfer closed with 2126797 bytes remaining to read";

// Opens the details of the message box on screen.
static void PressDetails(void*) {
    Fl_Window* box = Fl::modal();
    if (!box) {
        Fl::repeat_timeout(0.05, PressDetails);
        return;
    }
    for (int i = 0; i < box->children(); i++)
        if (box->child(i)->label() && strcmp(box->child(i)->label(), "Details") == 0)
            box->child(i)->do_callback();
}

int main(int argc, char** argv) {
    const char* screen = argc == 2 ? argv[1] : "";
    const bool details = strcmp(screen, "details") == 0;
    if (strcmp(screen, "error") == 0 || details || strcmp(screen, "question") == 0) {
        BuildMainWindow();
        GuiInitAll();
        g_Window->show();
        if (details)
            Fl::add_timeout(0.2, PressDetails);
        if (screen[0] == 'e' || details)
            GuiShowFailure(Ferry::ErrorException(LONG_ERROR, Ferry::lcFailure), "START", 4300000);
        else
            GuiMessageBox(mbfQuestion | mbfWarning | mbfStopsUnattended,
                          "The install directory is not empty and holds no earlier installation of the game. "
                          "Install into it anyway?",
                          "I know what I'm doing", "Stop");
        return 0;
    }
    if (strcmp(screen, "help") == 0) {
        BuildHelpWindow();
        GuiInitHelp();
        g_HelpWindow->show();
        return Fl::run();
    }
    struct Page {
        const char* name;
        Fl_Group** group;
    };
    const Page pages[] = {{"settings", &g_PageSettings}, {"version", &g_PageVersion}, {"confirm", &g_PageConfirm},
                          {"stopped", &g_PageConfirm},   {"install", &g_PageInstall}, {"finished", &g_PageInstall}};
    for (const Page& page : pages) {
        if (strcmp(screen, page.name) != 0)
            continue;
        BuildMainWindow();
        GuiInitAll();
        FillSampleValues();
        if (strcmp(screen, "finished") == 0)
            ShowFinished();
        // The Confirm page after a stop: what was kept, and only what is left to fetch.
        if (strcmp(screen, "stopped") == 0) {
            ShowStoppedText(true, 4300000);
            g_Confirm_OutputDownloadSize->value("394 MB");
        }
        g_Wizard->value(*page.group);
        g_Window->show();
        return Fl::run();
    }
    fprintf(
        stderr,
        "Usage: %s help | settings | version | confirm | stopped | install | finished | error | details | question\n",
        argv[0]);
    return 1;
}
