#pragma once

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>

#include "gui/GuiUtils.h"
#include "gui/GuiWidgets.h"
#include "support/Xvfb.h"

// The installer's main window as built and styled, before start-up binds its handlers and sets
// its starting state, shown on a private Xvfb display. Built afresh for every call: the previous
// window is destroyed, so no test sees what another one changed when they share a process.
inline Fl_Double_Window* ShownMainWindow() {
    testing_support::EnsureXvfbDisplay();
    delete g_Window;
    BuildMainWindow();
    GuiSetStyles(g_Window);
    g_Window->show();
    Fl::flush();
    return g_Window;
}
