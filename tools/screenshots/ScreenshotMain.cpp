// Shows one screen of the installer and keeps it up until killed, so that a script can capture it.
// Usage: glr_screenshot help | settings | version | confirm | install

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Wizard.H>

#include <cstdio>
#include <cstring>

#include "GuiFluidAutoGen.h"
#include "GuiGlobal.h"
#include "GuiHelp.h"

int main(int argc, char** argv) {
    const char* screen = argc == 2 ? argv[1] : "";
    if (strcmp(screen, "help") == 0) {
        FluidGuiHelp();
        GuiInitHelp();
        g_HelpWindow->show();
        return Fl::run();
    }
    struct Page {
        const char* name;
        Fl_Group** group;
    };
    const Page pages[] = {{"settings", &g_PageSettings},
                          {"version", &g_PageVersion},
                          {"confirm", &g_PageConfirm},
                          {"install", &g_PageInstall}};
    for (const Page& page : pages) {
        if (strcmp(screen, page.name) != 0)
            continue;
        FluidAllGui();
        GuiInitAll();
        g_Wizard->value(*page.group);
        // Part-way values, so the capture shows what a running bar looks like.
        g_Install_ProgressDownload->value(40);
        g_Install_ProgressVerify->value(100);
        g_Window->show();
        return Fl::run();
    }
    fprintf(stderr, "Usage: %s help | settings | version | confirm | install\n", argv[0]);
    return 1;
}
