/*
 * Carries a caught stop signal into the FLTK event loop. The loop watches a wake descriptor, and
 * its handler picks one of three ways: interrupt a running download, look again shortly while
 * another operation is busy, or hide the main window. The final message and the exit code are made
 * separately, from the updater held in g_state.
 */
#include "gui/GuiStopSignals.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Wizard.H>

#include <cstdio>

#include "ferry/base/Logging.h"
#include "ferry/base/StopSignals.h"
#include "ferry/update/RunUpdate.h"
#include "gui/GuiGlobal.h"
#include "gui/GuiWidgets.h"
#include "gui/ProgressIndicatorGui.h"
#include "state/State.h"

namespace {

constexpr double BUSY_RECHECK_SECONDS = 0.1;

void ActOnStopSignal(void*) {
    // While the download runs the Install page's Cancel is the one control left active.
    const bool downloading =
        g_Wizard->value() == g_PageInstall && g_Install_ButtonCancel->visible() && g_Install_ButtonCancel->active();
    if (downloading) {
        Ferry::g_logger->infof("Stop signal %d: stopping the download", Ferry::StopSignals::Received());
        ProgressIndicatorGui::Interrupt(1);
        // The window stays up for now, because the interrupted download still has to unwind.
        g_closeAfterStop = true;
        return;
    }
    // An operation that cannot be stopped (a scan, the rebuild) ends first.
    if (GuiDeactivateGuard::IsAnyActive()) {
        // An FLTK timeout fires once, so each busy check arms the next one. The whole decision is
        // taken again, so a download that has begun meanwhile is interrupted instead of waited
        // for.
        Fl::add_timeout(BUSY_RECHECK_SECONDS, ActOnStopSignal);
        return;
    }
    Ferry::g_logger->infof("Stop signal %d: closing the installer", Ferry::StopSignals::Received());
    g_Window->hide();
}

void OnWakeFd(FL_SOCKET fd, void*) {
    // Stays readable: heard once.
    Fl::remove_fd(fd);
    ActOnStopSignal(nullptr);
}

}  // namespace

void WatchStopSignalsInWindow() {
    if (Ferry::StopSignals::WakeFd() >= 0)
        Fl::add_fd(Ferry::StopSignals::WakeFd(), FL_READ, OnWakeFd);
}

int ReportStopSignal() {
    const Ferry::UpdateProcess* updater = g_state ? g_state->updater.get() : nullptr;
    const std::string message =
        updater ? Ferry::InterruptedMessage(updater->ResumedBytes()) : std::string("Interrupted before the download");
    Ferry::g_logger->infof("Stop signal %d: %s", Ferry::StopSignals::Received(), message.c_str());
    printf("%s\n", message.c_str());
    fflush(stdout);
    return Ferry::StopSignals::ExitCode();
}
