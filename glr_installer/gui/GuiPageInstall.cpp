// The Confirm page's START and the Install page: the installation's stages and what follows.

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Wizard.H>

#include <cstdlib>
#include <exception>
#include <string>

#include "actions/Actions.h"
#include "actions/FailureKind.h"
#include "ferry/base/Logging.h"
#include "gui/GuiGlobal.h"
#include "gui/GuiPages.h"
#include "gui/GuiPhaseMark.h"
#include "gui/GuiUtils.h"
#include "gui/GuiWidgets.h"
#include "gui/ProgressIndicatorGui.h"

namespace {

// Downloading and verifying form one stage, because a single action drives both indicators. The
// guard and the indicators are undone on return and also when the action throws.
void DownloadStage() {
    // Cancel stays clickable: the indicators' reports let it run and turn it into a stop.
    GuiDeactivateGuard guard(g_PageInstall, {g_Install_ButtonCancel});
    // Install_MetaPerformInstall has hidden this bar, so it must be shown again before the
    // download starts.
    g_Install_ProgressDownload->show();
    ShowInstallingText(Actions::ResumingText());
    // The stage blocks inside a button callback, so without this the bar and the text would not be
    // painted until the event loop next got a turn.
    Fl::flush();
    ProgressIndicatorGui download(g_Install_ProgressDownload);
    ProgressIndicatorGui verify(g_Install_ProgressVerify);
    download.AttachDownloadStats(g_Install_OutputRemainDownload, Actions::RemainingDownloadBytes());
    download.AttachPhase(g_Install_PhaseDownload);
    verify.AttachPhase(g_Install_PhaseVerify);
    Actions::PerformInstallDownload(&download, &verify, g_Settings_CheckNoMultipartByteranges->value() != 0);
}

// Unlike DownloadStage, the guard makes no exception for Cancel, so the button cannot be clicked
// while archives are repacked. FinalizeStage does the same.
void RepackStage() {
    GuiDeactivateGuard guard(g_PageInstall);
    ProgressIndicatorGui progress(g_Install_ProgressRepack);
    progress.AttachPhase(g_Install_PhaseRepack);
    Actions::PerformInstallRepack(&progress);
}

void FinalizeStage() {
    GuiDeactivateGuard guard(g_PageInstall);
    ProgressIndicatorGui progress(g_Install_ProgressFinalize);
    progress.AttachPhase(g_Install_PhaseFinalize);
    Actions::PerformInstallFinalize(&progress);
}

}  // namespace

void cb_Confirm_ButtonStart(Fl_Widget*) {
    Install_MetaPerformInstall();
}

// Runs the whole installation synchronously and returns only when it has finished, failed or been
// stopped. It first resets the Install page, because after a failure the wizard goes back to the
// Confirm page and START can be pressed again. Success ends in Install_ShowFinished, everything
// else in the catch block and on the Confirm page.
void Install_MetaPerformInstall() {
    for (Fl_Widget* widget : {(Fl_Widget*)g_Install_ProgressDownload, (Fl_Widget*)g_Install_ProgressVerify,
                              (Fl_Widget*)g_Install_OutputRemainDownload, (Fl_Widget*)g_Install_ProgressRepack,
                              (Fl_Widget*)g_Install_ProgressFinalize, (Fl_Widget*)g_Install_TextFinishedInstall,
                              (Fl_Widget*)g_Install_TextAdditional, (Fl_Widget*)g_Install_ButtonRestoreCfg,
                              (Fl_Widget*)g_Install_ButtonCreateShortcut, (Fl_Widget*)g_Install_ButtonPlay})
        widget->hide();
    // A previous run may have left ticks or a failure mark. GuiPhaseMark::Begin turns only Pending
    // and Current marks into Done, so an old Failed or Stopped would survive the new run.
    for (GuiPhaseMark* phase :
         {g_Install_PhaseDownload, g_Install_PhaseVerify, g_Install_PhaseRepack, g_Install_PhaseFinalize})
        phase->SetState(GuiPhaseMark::Pending);
    ShowInstallingText("");
    ShowReadyText();
    // If this stayed set from an earlier run, the next stop would close the window unasked.
    g_closeAfterStop = false;
    g_Install_TextInstalling->show();
    WizardGoNext();
    // Close and Cancel are opposites: Cancel is offered while there is work to stop, Close only
    // once Install_ShowFinished swaps them.
    g_Install_ButtonClose->deactivate();
    g_Install_ButtonCancel->activate();

    // The order matters, as each stage works on the result of the one before. The first exception
    // skips the remaining stages.
    try {
        DownloadStage();
        RepackStage();
        FinalizeStage();
    } catch (const std::exception& e) {
        // Cleaned before the error box, which ends an unattended run: no run leaves temporaries.
        const std::string error = e.what();  // "Interrupted by user" after Cancel
        const Actions::FailureFacts facts = Actions::FactsOf(e);
        std::string cleanError;
        // A failing cleanup must neither escape the callback nor hide the original error, so its
        // message is kept and shown after the first one.
        try {
            Actions::AbandonInstall();
        } catch (const std::exception& failure) {
            cleanError = failure.what();
        }
        // The plan reads what was kept: the Confirm page shows what the next START fetches.
        const uint64_t kept = Actions::KeptDownloadBytes();
        // The Confirm page still shows the size from before this run; part of it may be on disk by
        // now.
        g_Confirm_OutputDownloadSize->value(FormatSizeMB(Actions::RemainingDownloadBytes()).c_str());
        // A stop the player asked for is no error: the Confirm page says what it left.
        const bool stopped = ProgressIndicatorGui::InterruptFlag != 0;
        if (stopped)
            Ferry::g_logger->infof("Installation stopped by the player: %s", error.c_str());
        else
            GuiShowFailure(error, facts, "START", kept);
        // This is shown even after a stop by the player, since that stop does not explain why the
        // cleanup failed.
        if (!cleanError.empty())
            GuiShowError(cleanError.c_str());
        ShowStoppedText(stopped, kept);
        g_Wizard->value(g_PageConfirm);
        // Hiding the window lets FLTK's event loop end once no other window is shown. A failure
        // leaves the window open even if closing was requested.
        if (stopped && g_closeAfterStop)
            g_Window->hide();
        // Without this return the page would announce a finished installation after a failure.
        return;
    }

    Install_ShowFinished();
}

void Install_ShowFinished() {
    g_Install_TextInstalling->hide();
    g_Install_TextFinishedInstall->show();
    g_Install_TextAdditional->show();
    g_Install_ButtonRestoreCfg->show();
    g_Install_ButtonCreateShortcut->show();
    g_Install_ButtonPlay->show();
    g_Install_ButtonPlay->activate();
    g_Install_ButtonClose->activate();
    g_Install_ButtonCancel->deactivate();
    Install_UpdateAdditional();
}

// Asks for the current state each time, so it can be called after any additional action, whether
// it worked or not. If the configuration check throws, the shortcut label keeps its old text.
void Install_UpdateAdditional() {
    try {
        if (Actions::CanRestoreOldConfig())
            g_Install_ButtonRestoreCfg->activate();
        else
            g_Install_ButtonRestoreCfg->deactivate();
        // label() stores the pointer without copying the text, which is fine for string literals
        // but would not be for a temporary string.
        g_Install_ButtonCreateShortcut->label(Actions::IfShortcutExists() ? "Recreate shortcut" : "Create shortcut");
    } catch (const std::exception& e) {
        GuiShowError(e.what());
    }
    g_PageInstall->redraw();
}

void cb_Install_ButtonRestoreCfg(Fl_Widget*) {
    try {
        Actions::DoRestoreOldConfig();
    } catch (const std::exception& e) {
        GuiShowError(e.what());
    }
    Install_UpdateAdditional();
}

void cb_Install_ButtonCreateShortcut(Fl_Widget*) {
    try {
        Actions::CreateShortcut();
        // Deactivated only after success, so a failed attempt can be repeated.
        // Install_UpdateAdditional renews the label but leaves the activation as it is.
        g_Install_ButtonCreateShortcut->deactivate();
    } catch (const std::exception& e) {
        GuiShowError(e.what());
    }
    Install_UpdateAdditional();
}

bool Install_Play() {
    try {
        Actions::PlayGame();
        return true;
    } catch (const std::exception& e) {
        GuiShowError(e.what());
        return false;
    }
}

// If the game did not start, the installer stays on this page with its other actions still
// available.
void cb_Install_ButtonPlay(Fl_Widget*) {
    if (!Install_Play())
        return;
    Ferry::g_logger->infof("Closing installer: the game was started");
    // exit() does not return to the event loop, so anything that must happen before closing
    // belongs above it.
    exit(0);
}

void cb_Install_ButtonClose(Fl_Widget*) {
    Ferry::g_logger->infof("Closing installer after successful install");
    exit(0);
}
