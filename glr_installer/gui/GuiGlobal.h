#pragma once

#include <cstdint>
#include <string>

class Fl_Widget;

// True while the unattended driver runs the wizard; error boxes then end the process.
extern bool UnattendedMode;
// Set by the unattended driver when asked to: the low-space question is answered "go on".
extern bool UnattendedIgnoresSpaceWarning;

// Puts the window built by BuildMainWindow into its starting state and binds its handlers. Called
// once by main.
void GuiInitAll();
// Title, position, texts and visibility of a freshly built window; shows the Settings page.
void GuiToInitialState();
// Replaces the construction-time handlers with the real ones, then resets the Settings page.
void GuiInstallCallbacks();

// The Install page's text while installing, with `note` (a line, or empty) below it.
void ShowInstallingText(const std::string& note);

// "Gloamreach installer v1.10 (built on Mmm dd yyyy)"; `buildDate` is in __DATE__ form.
std::string GuiWindowTitle(const char* buildDate = __DATE__);

// The main window's close request (and Escape): ends the program when no operation runs. During
// the download it asks whether to stop, like Cancel; confirmed by the close button, the window
// closes once the download has stopped. Other operations ignore it.
void cb_TryToExit(Fl_Widget*);
// The Install page's Cancel: asks, and on "Stop" the next progress report stops the download.
void cb_RaiseInterruptFlag(Fl_Widget*);
// Set when the window's close button stopped an install: the window closes after the clean-up.
extern bool g_closeAfterStop;

// The Confirm page's text after an install that was stopped (or failed, when not `stopped`),
// with what it kept, and its usual one.
void ShowStoppedText(bool stopped = true, uint64_t keptBytes = 0);
void ShowReadyText();

// Drives the wizard without a user; ends the process itself.
struct CommandLine;
[[noreturn]] void GuiUnattended(const CommandLine& options);
