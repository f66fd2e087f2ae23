#pragma once

// Fitting the installer's windows to the screen: a scale factor for layout and fonts, chosen from
// the screen's resolution, and the main window shrunk onto screens smaller than it.

class Fl_Widget;
class Fl_Window;

// The factor a screen of `dpi` dots per inch asks for: 1, 1.25, 1.5 or 2, never more than dpi / 96.
double GuiScaleForDpi(double dpi);

// The factor of the current display: GLR_GUI_SCALE when set to a number, else the X resource
// Xft.dpi, else the screen's physical size. Needs an open display.
double GuiDetectScale();

// The factor the main window was last fitted with (1 before that); dialogs and the help window
// scale their fonts by it.
double GuiCurrentScale();

// Multiplies the label and text sizes of `root` and everything under it by `factor`.
void GuiScaleFonts(Fl_Widget* root, double factor);

// Scales the freshly built main window by `factor` and shrinks it onto a screen of
// `screenW` x `screenH`: a smaller factor first (down to 1), then a narrower left panel, then
// below 1 if even that is not enough. Call once per built window.
void GuiFitMainWindow(int screenW, int screenH, double factor);
