#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ferry/base/HeapTuning.h"
#include "gui/GuiGlobal.h"
#include "gui/GuiHelp.h"
#include "gui/GuiWidgets.h"
#include "platform/ExecutablePath.h"

int main(int argc, char** argv) {
    Ferry::TuneHeapForSmallFootprint();
    bool unattended = false;
    bool help = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--unattended") == 0)
            unattended = true;
        if (strcmp(argv[i], "--help") == 0)
            help = true;
    }

    if (help) {
        // Help needs nothing else: no working-directory change, no log file, no main window.
        // Without a display (a terminal over ssh, a CI machine) the text goes to standard output.
        const char* display = getenv("DISPLAY");
        if (!display || !*display) {
            fputs(HELP_TEXT, stdout);
            return 0;
        }
        BuildHelpWindow();
        GuiInitHelp();
        g_HelpWindow->show();
        return Fl::run();
    }

    OsUtils::InitArgs(argv[0]);
    // The install directory is always the working directory; a refused change is only a warning.
    OsUtils::SetCwd(OsUtils::GetExecutableDir());
    BuildMainWindow();
    GuiInitAll();
    g_Window->show();
    if (unattended) {
        GuiUnattended(argc, argv);
        return 0;
    }
    return Fl::run();
}
