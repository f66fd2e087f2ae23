#pragma once

#include <FL/Enumerations.H>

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
