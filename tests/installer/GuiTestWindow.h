#pragma once

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>

#include "GuiFluidAutoGen.h"
#include "GuiUtils.h"
#include "Xvfb.h"

// The installer's main window as built and styled, before start-up binds its handlers and sets
// its starting state; built and shown once per test process on a private Xvfb display.
inline Fl_Double_Window* ShownMainWindow() {
    static Fl_Double_Window* window = [] {
        testing_support::EnsureXvfbDisplay();
        FluidAllGui();
        GuiSetStyles(g_Window);
        g_Window->show();
        Fl::flush();
        return g_Window;
    }();
    return window;
}
