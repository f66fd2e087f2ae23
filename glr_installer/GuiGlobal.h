#pragma once

#include <string>

// True while the unattended driver runs the wizard; error boxes then end the process.
extern bool UnattendedMode;

// Puts the window built by FluidAllGui into its starting state. Called once by main.
void GuiInitAll();

// "Gloamreach installer v1.10 (built on Mmm dd yyyy)"; `buildDate` is in __DATE__ form.
std::string GuiWindowTitle(const char* buildDate = __DATE__);

// Runs once the main window is on screen (a toolkit timeout callback).
void GuiLoaded(void*);

// Drives the wizard without a user; ends the process itself.
[[noreturn]] void GuiUnattended(int argc, char** argv);
