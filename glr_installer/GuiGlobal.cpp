#include "GuiGlobal.h"

#include <FL/Fl_Double_Window.H>

#include <cstdio>
#include <cstdlib>

#include "GuiFluidAutoGen.h"
#include "GuiUtils.h"
#include "Logging.h"
#include "OsUtils.h"

namespace {
const char INSTALLER_VERSION[] = "1.10";
}

bool UnattendedMode = false;

std::string GuiWindowTitle(const char* buildDate) {
    // __DATE__ pads a one-digit day with a space; the title shows it as two digits.
    std::string date = buildDate;
    if (date.size() > 4 && date[4] == ' ')
        date[4] = '0';
    char title[256];
    snprintf(title, sizeof(title), "Gloamreach installer v%s (built on %s)", INSTALLER_VERSION, date.c_str());
    return title;
}

void GuiInitAll() {
    GuiSetIcon(g_Window);
    // The toolkit keeps a pointer to the label, not a copy.
    static char titleBuffer[256];
    snprintf(titleBuffer, sizeof(titleBuffer), "%s", GuiWindowTitle().c_str());
    g_Window->label(titleBuffer);
    GuiSetStyles(g_Window);
}

// The place for checks that need the window on screen.
void GuiLoaded(void*) {
    OsUtils::HasElevatedPrivilegesWindows();
}

void GuiUnattended(int, char**) {
    UnattendedMode = true;
    Ferry::g_logger->warningf("Showing error message: %s", "Unattended installation is not available in this build");
    exit(3);
}
