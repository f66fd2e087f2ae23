#pragma once

#include <FL/Enumerations.H>

#include <cstdint>
#include <exception>
#include <string>

class Fl_File_Chooser;
class Fl_Widget;

// Flat look for the installer's windows: redefines the default background for every window,
// then styles `root` and everything under it. Also applied to dialogs built later.
void GuiSetStyles(Fl_Widget* root);

// The window icon; X11 windows here get none.
void GuiSetIcon(Fl_Widget* window);

// Colours of the flat style, made once on first use.
Fl_Color ProgressFillColor();
Fl_Color ButtonNormalColor();
Fl_Color ButtonDownColor();

// A kind, an icon and flags, or-ed together.
enum GuiMessageBoxFlags {
    mbfMessage = 0x1,   // one OK button
    mbfQuestion = 0x2,  // two choices
    mbfError = 0x10,    // with mbfMessage only
    mbfInfo = 0x20,     // with mbfMessage only
    mbfWarning = 0x30,  // the only icon of questions
    // Must not be answered automatically: ends an unattended run with code 2 (errors always end
    // it, with code 3). On screen, the second choice becomes the default button.
    mbfStopsUnattended = 0x8000,
};
inline GuiMessageBoxFlags operator|(GuiMessageBoxFlags a, GuiMessageBoxFlags b) {
    return GuiMessageBoxFlags(int(a) | int(b));
}

// Exit codes of an unattended run that a message box stopped.
constexpr int EXIT_CODE_UNATTENDED_WARNING = 2;
constexpr int EXIT_CODE_UNATTENDED_ERROR = 3;

// Shows a message (returns 0) or a question (0 for `firstChoice`, 1 for `secondChoice`; callers
// pass the proceeding answer first). Errors and questions are logged as warnings first. In
// unattended mode errors and stop-flagged questions end the process instead of being shown.
int GuiMessageBox(GuiMessageBoxFlags flags, const char* message, const char* firstChoice = nullptr,
                  const char* secondChoice = nullptr);

// Lets the user pick or create a directory; null when cancelled. The text belongs to the chooser
// and stays valid until the next call.
const char* GuiChooseDirectory(const char* title);

// Shows `chooser` and handles events until it is closed, even while another window holds the grab.
void PopupDialogModal(Fl_File_Chooser* chooser);

// The chooser of the last GuiChooseDirectory call, or null; for tests that answer it.
Fl_File_Chooser* GuiCurrentDirectoryChooser();

// The error box every page handler shows for a failed action.
void GuiShowError(const char* message);

// The box for a failed action in the player's words: what happened, what is kept (`keptBytes`
// downloaded), what to do (`retryButton` names the button that tries again); the error's own text
// in the log and behind "Details". A failure of no known kind shows its text as GuiShowError does.
// Unattended, the headline goes to standard error and the run ends like GuiShowError's.
void GuiShowFailure(const std::exception& error, const std::string& retryButton, uint64_t keptBytes = 0);
// The same for an error already caught: its text and what it carried.
namespace Actions {
struct FailureFacts;
}
void GuiShowFailure(const std::string& text, const Actions::FailureFacts& facts, const std::string& retryButton,
                    uint64_t keptBytes);
