#pragma once

#include <string>

class Fl_Window;

// The installer's modal message box: wrapped text that is never wider than 90% of the screen,
// with its buttons always inside the box. Return presses the default button; Escape and the
// window's close button press the other one (the only one when there is one).

// What the box shows, laid out for a screen `screenW` wide; the caller owns it. `escapeLabel` is
// the rightmost button; `defaultLabel`, to its left, may be null for a box with one button. With
// `details`, a "Details" button at the left shows or hides them below the text.
Fl_Window* GuiBuildDialog(const char* icon, const std::string& text, const char* escapeLabel, const char* defaultLabel,
                          int screenW, const std::string& details = std::string());

// Shows the box and waits: 0 for the escape button, 1 for the default one.
int GuiRunDialog(const char* icon, const std::string& text, const char* escapeLabel, const char* defaultLabel,
                 const std::string& details = std::string());

// `text` with line breaks put into words too long for `maxWidth` pixels in the current font, so
// that wrapping at spaces can bring every line under it (URLs and paths are such words).
std::string GuiBreakLongWords(const std::string& text, int maxWidth);
