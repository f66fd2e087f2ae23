#pragma once

// The text of the command-line help window.
extern const char HELP_TEXT[];

// Prepares the window built by BuildHelpWindow: styles and the help text, and a size that shows
// the whole text on a screen of `screenW` x `screenH` (the display's when 0).
void GuiInitHelp(int screenW = 0, int screenH = 0);
