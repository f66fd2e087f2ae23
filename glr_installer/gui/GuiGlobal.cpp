#include "gui/GuiGlobal.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Wizard.H>

#include <cstdio>

#include "actions/FailureKind.h"
#include "gui/GuiUtils.h"
#include "gui/GuiWidgets.h"
#include "gui/ProgressIndicatorGui.h"
#include "state/BuildIdentity.h"

namespace {
const char GREETINGS_TEXT[] =
    "This application will install Gloamreach, or update existing installation \n"
    "to the most recent version available. An active internet connection will be required. \n"
    "Review the settings below, then click Next to start. ";
const char READY_TEXT[] =
    "Gloamreach is ready to install or update. \n"
    "Check the information below and click START. \n";
const char INSTALLING_TEXT[] =
    "Gloamreach is being installed right now. \n"
    "Please wait... \n";
const char FINISHED_TEXT[] =
    "Installation finished successfully! \n"
    "Click Play to start the game, or Close to exit. \n";
const char ADDITIONAL_TEXT[] = "Additional actions:\n";
const char STOPPED_TEXT[] = "The installation was stopped. ";
const char FAILED_TEXT[] = "The installation did not finish. ";
const char GO_ON_TEXT[] = "Click START to go on from there. \n";
const char STOP_QUESTION[] = "Stop the installation? What was downloaded is kept.";

// Each display keeps a pointer to its buffer, so the buffers live as long as the process.
void AttachText(Fl_Text_Display* display, Fl_Text_Buffer*& buffer, const char* text) {
    // The pointer is passed by reference, so the first call fills the caller's variable. A later
    // call reuses that buffer and only replaces its text.
    if (!buffer)
        buffer = new Fl_Text_Buffer(0, 1024);
    buffer->text(text);
    display->buffer(buffer);
}
}  // namespace

bool UnattendedMode = false;
bool UnattendedIgnoresSpaceWarning = false;

std::string GuiWindowTitle(const char* buildDate) {
    // __DATE__ pads a one-digit day with a space; the title shows it as two digits.
    std::string date = buildDate;
    if (date.size() > 4 && date[4] == ' ')
        date[4] = '0';
    char title[256];
    snprintf(title, sizeof(title), "Gloamreach installer v%s (built on %s)", GLR_INSTALLER_VERSION, date.c_str());
    return title;
}

void ShowInstallingText(const std::string& note) {
    // Built from the fixed text on each call, so a new note replaces the previous one and an empty
    // note removes it.
    std::string text = INSTALLING_TEXT;
    if (!note.empty())
        text += note + "\n";
    g_Install_TextInstalling->buffer()->text(text.c_str());
}

void GuiToInitialState() {
    // The toolkit keeps a pointer to the label, not a copy.
    static char titleBuffer[256];
    snprintf(titleBuffer, sizeof(titleBuffer), "%s", GuiWindowTitle().c_str());
    g_Window->label(titleBuffer);
    g_Window->position((Fl::w() - g_Window->w()) / 2, (Fl::h() - g_Window->h()) / 2);

    static Fl_Text_Buffer* greetings = nullptr;
    static Fl_Text_Buffer* ready = nullptr;
    static Fl_Text_Buffer* installing = nullptr;
    static Fl_Text_Buffer* finished = nullptr;
    static Fl_Text_Buffer* additional = nullptr;
    AttachText(g_Settings_TextGreetings, greetings, GREETINGS_TEXT);
    AttachText(g_Confirm_TextReadyToInstall, ready, READY_TEXT);
    AttachText(g_Install_TextInstalling, installing, INSTALLING_TEXT);
    AttachText(g_Install_TextFinishedInstall, finished, FINISHED_TEXT);
    AttachText(g_Install_TextAdditional, additional, ADDITIONAL_TEXT);

    // The verification bar stays: the Install page hides it itself before use.
    Fl_Widget* hidden[] = {g_Settings_ButtonRestartNewDir,
                           g_Settings_ProgressScanning,
                           g_Version_TextCustomManifestMessage,
                           g_Version_ProgressDownloadManifests,
                           g_Install_TextFinishedInstall,
                           g_Install_ProgressDownload,
                           g_Install_OutputRemainDownload,
                           g_Install_ProgressRepack,
                           g_Install_ProgressFinalize,
                           g_Install_TextAdditional,
                           g_Install_ButtonPlay};
    for (Fl_Widget* widget : hidden) widget->hide();
    g_Wizard->value(g_PageSettings);
}

bool g_closeAfterStop = false;

namespace {
// While the download runs the Install page's Cancel is the one control left active.
bool DownloadIsStoppable() {
    return g_Wizard->value() == g_PageInstall && g_Install_ButtonCancel->visible() && g_Install_ButtonCancel->active();
}

// One question per request; a request after the stop was decided changes nothing.
bool AskToStop() {
    if (ProgressIndicatorGui::InterruptFlag)
        return false;
    if (GuiMessageBox(mbfQuestion | mbfWarning, STOP_QUESTION, "Stop", "Continue") != 0)
        return false;
    ProgressIndicatorGui::Interrupt(1);
    return true;
}
}  // namespace

void cb_TryToExit(Fl_Widget*) {
    if (!GuiDeactivateGuard::IsAnyActive()) {
        g_Window->hide();
        return;
    }
    // Other operations are short and cannot be stopped; an install can, after a question.
    if (!DownloadIsStoppable())
        return;
    // Escape reaches the window's callback too; only the close button means to leave.
    const bool escape = Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape;
    if (AskToStop() && !escape)
        g_closeAfterStop = true;
}

void cb_RaiseInterruptFlag(Fl_Widget*) {
    AskToStop();
}

void ShowStoppedText(bool stopped, uint64_t keptBytes) {
    std::string text = stopped ? STOPPED_TEXT : FAILED_TEXT;
    text += keptBytes > 0 ? Actions::FormatKeptBytes(keptBytes) + " already downloaded are kept. \n"
                          : std::string("What was downloaded is kept. \n");
    text += GO_ON_TEXT;
    g_Confirm_TextReadyToInstall->buffer()->text(text.c_str());
}

void ShowReadyText() {
    g_Confirm_TextReadyToInstall->buffer()->text(READY_TEXT);
}
