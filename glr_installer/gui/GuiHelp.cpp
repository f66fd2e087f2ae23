/*
 * Supplies the command-line help text and shows it in the help window. GuiInitHelp styles the
 * window, then fills a text buffer and hands it to the display. The window's widgets must exist
 * before it is called.
 */
#include "gui/GuiHelp.h"

#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>

#include "gui/GuiUtils.h"
#include "gui/GuiWidgets.h"

// A const object at namespace scope is normally private to its source file. The extern declaration
// in GuiHelp.h, included above, is what lets other files link to this text, so that include has to
// stay.
const char HELP_TEXT[] =
    "List of command line parameters:\n"
    "\n"
    "--help\n"
    "    Display this list of parameters.\n"
    "\n"
    "--unattended\n"
    "    Install game without any human intervention.\n"
    "    The most recent stable version is installed by default\n"
    "    into the directory where this installer is located.\n"
    "    BEWARE: it won't ask for any confirmation!\n"
    "    Make sure to look into glr_installer.log after it finishes.\n"
    "    Return code should be nonzero if an error happens.\n"
    "\n"
    "--version {ver}\n"
    "    Install the version {ver} instead of the default one.\n"
    "    Only has effect when combined with --unattended.\n"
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

void GuiInitHelp() {
    GuiSetIcon(g_HelpWindow);
    GuiSetStyles(g_HelpWindow);
    // The display keeps a pointer to its buffer, so the buffer outlives the window.
    static Fl_Text_Buffer* buffer = new Fl_Text_Buffer(0, 1024);
    // The buffer takes its own copy of the text. It is created on the first call only, so a
    // repeated call would fill the same buffer again.
    buffer->text(HELP_TEXT);
    g_Help_TextParameters->buffer(buffer);
}
