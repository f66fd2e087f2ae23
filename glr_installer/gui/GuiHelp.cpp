#include "gui/GuiHelp.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gui/GuiScale.h"
#include "gui/GuiUtils.h"
#include "gui/GuiWidgets.h"

const char HELP_TEXT[] =
    "List of command line parameters:\n"
    "\n"
    "--help, --installer-version\n"
    "    Display this list of parameters, or this installer's version.\n"
    "\n"
    "--unattended\n"
    "    Install game without any human intervention.\n"
    "    The most recent stable version is installed by default\n"
    "    into the directory where this installer is located.\n"
    "    BEWARE: it won't ask for any confirmation!\n"
    "    Make sure to look into glr_installer.log after it finishes.\n"
    "    Without a display: no window, progress on standard output.\n"
    "    Exit code 0 done, 2 low on space, 3 error or unknown option.\n"
    "\n"
    "--version {ver}\n"
    "    Install the version {ver} instead of the default one.\n"
    "    Only has effect when combined with --unattended.\n"
    "-v, --verbose\n"
    "    Without a display, print the log's lines too.\n"
    "--ignore-space-warning\n"
    "    Go on past the low-space warning instead of exit code 2.\n"
    "\n"
    "The Advanced settings, for --unattended runs:\n"
    "\n"
    "--mirror {name}\n"
    "    Prefer the mirror {name} of the configuration.\n"
    "--no-multipart\n"
    "    Ask for one byte range per request (for servers and proxies\n"
    "    that mishandle multipart answers; others are detected anyway).\n"
    "--bitwise\n"
    "    Make the archives byte-identical to the published ones.\n"
    "--force-scan\n"
    "    Analyse every archive even if the last scan seems current.\n"
    "--skip-config-download\n"
    "    Use the glr_installer.ini already in the install directory.\n"
    "--skip-self-update\n"
    "    Do not replace the installer by a newer one (unattended runs\n"
    "    never do; the flag is accepted for scripts that pass it).\n";

namespace {
// Below this the text is too small to read: the window scrolls instead.
constexpr double MIN_FACTOR = 0.75;
}  // namespace

void GuiInitHelp(int screenW, int screenH) {
    if (screenW <= 0 || screenH <= 0) {
        screenW = Fl::w();
        screenH = Fl::h();
    }
    GuiSetIcon(g_HelpWindow);
    GuiSetStyles(g_HelpWindow);
    // The display keeps a pointer to its buffer, so the buffer outlives the window.
    static Fl_Text_Buffer* buffer = new Fl_Text_Buffer(0, 1024);
    buffer->text(HELP_TEXT);
    g_Help_TextParameters->buffer(buffer);

    // Large enough for the whole text: at the screen's factor, or a smaller one where the text
    // would not fit the screen at it, below 1 on a screen too small even for that; resizable for
    // what remains.
    const int lines = (int)std::count(HELP_TEXT, HELP_TEXT + strlen(HELP_TEXT), '\n') + 1;
    const Fl_Fontsize baseSize = g_Help_TextParameters->textsize();
    int w = 0, h = 0, margin = 0;
    double factor = GuiDetectScale();
    for (;;) {
        fl_font(g_Help_TextParameters->textfont(), (Fl_Fontsize)std::lround(baseSize * factor));
        int textW = 0, textH = 0;
        fl_measure(HELP_TEXT, textW, textH, 0);
        // The display draws a line per fl_height() and keeps a few pixels of margin and a scrollbar.
        margin = (int)(20 * factor);
        w = textW + 2 * margin + Fl::scrollbar_size() + 24;
        h = lines * fl_height() + 2 * margin + 8;
        if (factor <= MIN_FACTOR || (w <= screenW * 9 / 10 && h <= screenH * 9 / 10))
            break;
        factor = factor > 1.5 ? 1.5 : factor > 1.25 ? 1.25 : factor > 1 ? 1 : std::max(MIN_FACTOR, factor - 0.1);
    }
    GuiScaleFonts(g_HelpWindow, factor);
    w = std::min(w, screenW * 9 / 10);
    h = std::min(h, screenH * 9 / 10);
    g_HelpWindow->size(w, h);
    g_Help_TextParameters->resize(margin, margin, w - 2 * margin, h - 2 * margin);
    g_HelpWindow->resizable(g_Help_TextParameters);
    g_HelpWindow->size_range(200, 150);
}
