#pragma once

// The text of the command-line help window.
extern const char HELP_TEXT[];

// Prepares the window built by BuildHelpWindow: styles and the help text.
void GuiInitHelp();
